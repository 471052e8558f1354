/*
 * Collects coded entries in order and picks the one that decides the outcome. Entries pass between
 * records as copies, and a named record puts its name in front of the context of what it takes in,
 * so the context lists the records passed, outermost first. Entries added by pointer are shared
 * with the caller instead.
 */
#include "common/Result.h"

namespace common {

CResultItem::CResultItem() : code_(0) {}

CResultItem::CResultItem(const std::wstring& message, int32_t code, const std::wstring& context)
    : code_(code), message_(message), context_(context) {}

std::wstring CResultItem::GetMessageText() const { return message_; }

int32_t CResultItem::GetCode() const { return code_; }

int32_t CResultItem::GetCode() { return code_; }

void CResultItem::AddContext(const wchar_t* name) {
    if (name == nullptr) return;
    // Name "a" on context "b" gives "a|b"; an empty context takes the name without a bar, and an
    // empty name adds no stray bar.
    if (context_.empty()) {
        context_ = name;
    } else if (*name != L'\0') {
        context_ = std::wstring(name) + L"|" + context_;
    }
}

std::wstring CResultItem::GetContext() const { return context_; }

CResult::CResult() = default;

CResult::CResult(const std::wstring& name) : name_(name) {}

CResult::CResult(const CResult& other) { Assign(other); }

CResult& CResult::operator=(const CResult& other) {
    if (this != &other) Assign(other);
    return *this;
}

void CResult::Assign(const CResult& other) {
    const ItemList source = other.items_;  // snapshot: other may be this record
    items_.clear();
    AppendCopies(source);
}

// The temporary list keeps the loop valid when other is this record, since push_back may move
// items_ as it grows.
void CResult::Append(const CResult& other) { AppendCopies(ItemList(other.items_)); }

void CResult::AppendCopies(const ItemList& source) {
    for (const auto& item : source) {
        auto copy = std::make_shared<CResultItem>(*item);
        copy->AddContext(name_.c_str());
        items_.push_back(std::move(copy));
    }
}

CResult CResult::Merge(const CResult& other) const {
    // Copying into an unnamed record leaves these contexts unchanged.
    CResult merged(*this);
    // The copy is unnamed; the merged entries carry this record's name.
    merged.name_ = name_;
    merged.AppendCopies(other.items_);
    // Entries added to the result later must not get this record's name.
    merged.name_.clear();
    return merged;
}

void CResult::SetName(const wchar_t* name) { name_ = name ? name : L""; }

void CResult::AddItem(const ItemPtr& item) {
    // This changes the caller's entry too; item must not be null.
    item->AddContext(name_.c_str());
    items_.push_back(item);
}

void CResult::AddItem(int32_t code, const wchar_t* message) {
    items_.push_back(std::make_shared<CResultItem>(message ? message : L"", code, name_));
}

CResult::ItemPtr CResult::GetItem() const {
    ItemPtr choice = std::make_shared<CResultItem>();
    for (const auto& item : items_) {
        // Codes 5, -3, -7 give the -3 entry: it replaces 5, then the first failure ends the
        // search. Codes 5, 0, 7 give 7.
        if (choice->GetCode() < 0) break;
        if (item->GetCode() != 0) choice = item;
    }
    return choice;
}

int32_t CResult::GetCode() const { return GetItem()->GetCode(); }

CResult::ItemList CResult::GetItems() const { return items_; }

std::wstring CResult::GetName() const { return name_; }

const std::wstring& CResult::ToString() {
    std::wstring text;
    if (items_.empty()) {
        text = name_ + L"&0&\r\n";
    } else {
        for (const auto& item : items_) {
            text += item->GetContext() + L"&" + std::to_wstring(item->GetCode()) + L"&" +
                    item->GetMessageText() + L"\r\n";
        }
    }
    text_ = std::move(text);
    return text_;
}

}  // namespace common
