// Result records: the named list of coded entries every layer of the engine
// returns, merges into its caller's record and finally reduces to one code.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace common {

/// One entry of a result record: a code, a message and the path of record
/// names ("Outer|Inner") the entry passed through.
class CResultItem {
public:
    CResultItem();
    CResultItem(const std::wstring& message, int32_t code, const std::wstring& context);
    CResultItem(const CResultItem& other) = default;
    CResultItem& operator=(const CResultItem& other) = default;
    virtual ~CResultItem() = default;

    /// The message text (may be empty).
    virtual std::wstring GetMessageText() const;
    /// 0 success or neutral, negative failure, positive status.
    virtual int32_t GetCode() const;
    virtual int32_t GetCode();
    /// Puts a record name in front of the context; a null name changes nothing.
    virtual void AddContext(const wchar_t* name);
    virtual std::wstring GetContext() const;

private:
    int32_t code_;
    std::wstring message_;
    std::wstring context_;
};

/// A named, ordered list of shared entries. Copies and merges never share
/// entries with their source.
class CResult {
public:
    using ItemPtr = std::shared_ptr<CResultItem>;
    using ItemList = std::vector<ItemPtr>;

    CResult();
    explicit CResult(const std::wstring& name);
    /// Gives an unnamed record holding copies of other's entries.
    CResult(const CResult& other);
    /// Same as Assign: copies of other's entries, this record's name kept.
    CResult& operator=(const CResult& other);
    virtual ~CResult() = default;

    /// Replaces the entries by copies of other's, each given this record's name as context.
    virtual void Assign(const CResult& other);
    /// Appends copies of other's entries, each given this record's name as context.
    virtual void Append(const CResult& other);
    /// A copy of this record followed by copies of other's entries.
    virtual CResult Merge(const CResult& other) const;
    /// Sets the name; a null name sets it empty.
    virtual void SetName(const wchar_t* name);
    /// Appends the shared entry itself, after giving it this record's name as context.
    virtual void AddItem(const ItemPtr& item);
    /// Appends a new entry; a null message stores an empty one.
    virtual void AddItem(int32_t code, const wchar_t* message);
    /// The decisive entry: the first failure, else the last status, else an empty entry.
    virtual ItemPtr GetItem() const;
    /// The decisive entry's code.
    virtual int32_t GetCode() const;
    virtual ItemList GetItems() const;
    virtual std::wstring GetName() const;
    /// "context&code&message\r\n" per entry, or "name&0&\r\n" for an empty
    /// record; valid until the next call.
    virtual const std::wstring& ToString();

    void SetName(const std::wstring& name) { SetName(name.c_str()); }
    void AddItem(int32_t code, const std::wstring& message) { AddItem(code, message.c_str()); }

private:
    void AppendCopies(const ItemList& source);

    ItemList items_;
    std::wstring name_;
    std::wstring text_;
};

}  // namespace common
