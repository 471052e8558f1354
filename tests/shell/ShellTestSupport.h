// Helpers of the installer shell's tests: signing keys, environment
// settings, sample setup programs and finished downloads.
#pragma once

#include <Poco/Logger.h>
#include <sodium.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/Text.h"
#include "downloader/model/Config.h"
#include "downloader/task/DownloadTask.h"
#include "downloader/task/DownloadTaskListener.h"
#include "tests/support/FileHelpers.h"

namespace shelltest {

/// A fresh Ed25519 key pair and signatures made with it, in base64.
class SigningKey {
public:
    SigningKey() {
        if (sodium_init() < 0) throw std::runtime_error("libsodium unavailable");
        crypto_sign_keypair(public_, secret_);
    }
    std::string PublicKey() const { return Base64(public_, sizeof public_); }
    std::string Sign(const std::string& bytes) const {
        unsigned char signature[crypto_sign_BYTES];
        crypto_sign_detached(signature, nullptr,
                             reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                             secret_);
        return Base64(signature, sizeof signature);
    }

private:
    static std::string Base64(const unsigned char* bytes, size_t size) {
        std::string text(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
        sodium_bin2base64(text.data(), text.size(), bytes, size, sodium_base64_VARIANT_ORIGINAL);
        text.resize(text.size() - 1);  // the encoder's NUL
        return text;
    }
    unsigned char public_[crypto_sign_PUBLICKEYBYTES];
    unsigned char secret_[crypto_sign_SECRETKEYBYTES];
};

/// Sets an environment variable (a setting) for one scope; unset on null.
class ScopedSetting {
public:
    ScopedSetting(const std::string& name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name.c_str())) old_ = old;
        if (value) {
            ::setenv(name.c_str(), value, 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }
    ScopedSetting(const std::string& name, const std::string& value)
        : ScopedSetting(name, value.c_str()) {}
    ~ScopedSetting() {
        if (old_) {
            ::setenv(name_.c_str(), old_->c_str(), 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }
    ScopedSetting(const ScopedSetting&) = delete;
    ScopedSetting& operator=(const ScopedSetting&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

/// A setup program (a shell script) that appends "<label> <arguments>" to
/// `record` and then runs `extra` (shell text).
inline std::string SetupScript(const std::string& label, const std::string& record,
                               const std::string& extra = "") {
    return "#!/bin/sh\nprintf '%s %s\\n' '" + label + "' \"$*\" >> '" + record + "'\n" + extra +
           "\n";
}

/// The whole text of a file, or empty when it does not exist.
inline std::string ReadIfThere(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? testsupport::ReadFile(path) : std::string();
}

inline bool Exists(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

/// Counts the calls a listener receives and lets a test wait for the first.
class CallCounter {
public:
    void Count() {
        std::lock_guard<std::mutex> lock(mutex_);
        ++calls_;
        told_.notify_all();
    }
    /// True when a call came within a minute.
    bool WaitForCall() {
        std::unique_lock<std::mutex> lock(mutex_);
        return told_.wait_for(lock, std::chrono::seconds(60), [this] { return calls_ > 0; });
    }
    int Calls() {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }

private:
    std::mutex mutex_;
    std::condition_variable told_;
    int calls_ = 0;
};

/// Waits for the end of a download task (complete or failed).
class TaskEndListener : public downloader::IDownloadTaskListener {
public:
    void OnTaskStarted(int64_t, int32_t code) override {
        if (code < 0) End(false);
    }
    void OnTaskComplete(int64_t) override { End(true); }
    void OnTaskError(int64_t, std::shared_ptr<common::CResult>) override { End(false); }
    void OnTaskStateChange(int64_t, int32_t state) override {
        if (state == 5) End(false);
    }
    void OnWorkerComplete(int64_t, int32_t) override {}
    void OnWorkerError(int64_t, int32_t, std::shared_ptr<common::CResult>) override {}
    void OnWorkerStateChange(int64_t, int32_t, int32_t) override {}

    /// True when the task completed within a minute.
    bool WaitForCompletion() {
        std::unique_lock<std::mutex> lock(mutex_);
        ended_.wait_for(lock, std::chrono::seconds(60), [this] { return result_.has_value(); });
        return result_.value_or(false);
    }

private:
    void End(bool complete) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!result_) result_ = complete;
        ended_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable ended_;
    std::optional<bool> result_;
};

/// A download task that has fetched `address` into `folder` (ending in
/// "/"); null when it did not complete.
struct FinishedDownload {
    // Declared first so that it outlives the task, which reports to it.
    std::shared_ptr<TaskEndListener> listener = std::make_shared<TaskEndListener>();
    std::shared_ptr<downloader::CDownloadTask> task;
};

inline FinishedDownload Download(const std::string& address, const std::string& folder,
                                 int64_t taskId = 0) {
    FinishedDownload download;
    downloader::CDownloadTask::Parameters parameters;
    parameters.address = common::FromUtf8(address);
    parameters.destination = common::FromUtf8(folder);
    parameters.taskId = taskId;
    download.task = std::make_shared<downloader::CDownloadTask>(parameters);
    auto config = std::make_shared<downloader::CConfig>();
    config->SetRetryCount(3);
    config->SetRetryInterval(1);
    download.task->SetConfig(config);
    download.task->SetListener(download.listener.get());
    download.task->Start();
    if (!download.listener->WaitForCompletion()) download.task.reset();
    return download;
}

/// Detaches the root logger from any file a test set up.
inline void ResetRootLogger() {
    Poco::Logger::root().setChannel(nullptr);
    Poco::Logger::root().setLevel("warning");
}

}  // namespace shelltest
