// What one worker needs to fetch one segment: the task's configuration, the
// download address, the request headers, the segment and the task to report to.
#pragma once

#include <map>
#include <memory>
#include <string>

namespace downloader {

class CConfig;
class CFileSegmentInfo;
class IDownloadListener;
struct CHttpOpenAnswer;

/// The validators the server gave for the version of the file the plan was
/// made for, as sent; empty when it gave none.
struct CPlannedVersion {
    std::wstring etag;
    std::wstring lastModified;
};

/// Task information handed to a worker. Filled by one thread before it is
/// handed over and only read afterwards, so it has no lock. Copies share the
/// configuration, the spare pointer and the segment, and own their strings.
class CInfo {
public:
    using HeaderMap = std::map<std::wstring, std::wstring>;

    /// Empty pointers, address and headers; flag false; no listener.
    CInfo() = default;
    CInfo(const CInfo& other) = default;
    CInfo& operator=(const CInfo& other) = default;
    virtual ~CInfo() = default;

    /// The task's configuration, shared with the task.
    virtual void SetConfig(const std::shared_ptr<CConfig>& config);
    virtual std::shared_ptr<CConfig> GetConfig() const;
    virtual std::shared_ptr<CConfig> GetConfig();

    /// The download address.
    virtual void SetAddress(const std::wstring& address);
    virtual std::wstring GetAddress() const;
    virtual std::wstring GetAddress();

    /// Request headers to send (name to value); the setter copies the map.
    virtual void SetHeaders(const HeaderMap& headers);
    virtual HeaderMap GetHeaders() const;
    virtual HeaderMap GetHeaders();

    /// A spare pointer that is carried along and never read.
    virtual void SetExtra(const std::shared_ptr<void>& extra);
    virtual std::shared_ptr<void> GetExtra() const;
    virtual std::shared_ptr<void> GetExtra();

    /// The task's information flag, carried along.
    virtual void SetFlag(const bool& flag);
    virtual bool GetFlag() const;
    virtual bool GetFlag();

    /// The segment the worker fills, shared with the task and the writer.
    virtual void SetSegment(const std::shared_ptr<CFileSegmentInfo>& segment);
    virtual std::shared_ptr<CFileSegmentInfo> GetSegment() const;
    virtual std::shared_ptr<CFileSegmentInfo> GetSegment();

    /// The version every answer must show (see CheckAnswer).
    void SetPlannedVersion(const CPlannedVersion& version) { plannedVersion_ = version; }
    const CPlannedVersion& GetPlannedVersion() const { return plannedVersion_; }

    /// The probe's open answer, carried to the worker that starts the file
    /// from its first byte (see CHttpOpenAnswer); the worker takes its
    /// session out. Empty for every other start.
    void SetHandedAnswer(const std::shared_ptr<CHttpOpenAnswer>& answer) { handedAnswer_ = answer; }
    const std::shared_ptr<CHttpOpenAnswer>& GetHandedAnswer() const { return handedAnswer_; }

    /// The task to report to; not owned, set directly by the task.
    IDownloadListener* listener = nullptr;

private:
    std::shared_ptr<CConfig> config_;
    std::wstring address_;
    HeaderMap headers_;
    std::shared_ptr<void> extra_;
    bool flag_ = false;
    std::shared_ptr<CFileSegmentInfo> segment_;
    CPlannedVersion plannedVersion_;
    std::shared_ptr<CHttpOpenAnswer> handedAnswer_;
};

}  // namespace downloader
