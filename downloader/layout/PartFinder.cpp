/*
 * Matches part files on disk to a plan. FindPartFiles collects parts by name and header,
 * PartsAreContiguous tests whether they tile the file, and RelayoutParts cuts the size anew, keeps
 * the parts that fit and makes the rest. Names are settled in two passes: the first parks a part
 * under a suffix when its name is still taken, and the second returns parked parts to plain names,
 * the form FindPartFiles matches. Taken names are known only by looking at the disk, so each part
 * is placed before the next name is chosen.
 */
#include "downloader/layout/PartFinder.h"

#include <Poco/RegularExpression.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <filesystem>

#include "common/Text.h"

namespace downloader {
namespace {

namespace fs = std::filesystem;

bool Exists(const std::wstring& path) {
    std::error_code error;
    return fs::exists(common::ToUtf8(path), error);
}

// The rename replaces a file already at the new name, so callers pass one just found free. The
// path is updated afterwards: if the rename throws, the part still names the file where it is.
void MovePart(CFilePart& part, const std::wstring& to) {
    fs::rename(common::ToUtf8(part.GetPath()), common::ToUtf8(to));
    part.SetPath(to);
}

// Every ASCII character but letters and digits gets a backslash, which makes
// it literal in a Perl-compatible pattern; so does any file name.
std::string QuoteLiterally(const std::string& text) {
    std::string quoted;
    for (char c : text) {
        if (static_cast<unsigned char>(c) < 0x80 && !std::isalnum(static_cast<unsigned char>(c))) {
            quoted += '\\';
        }
        quoted += c;
    }
    return quoted;
}

PartList SortedByOffset(PartList parts) {
    std::stable_sort(parts.begin(), parts.end(),
                     [](const auto& a, const auto& b) { return a->IsBefore(*b); });
    return parts;
}

// The name found is not reserved; it has to be used before another is asked for, or both calls
// could return the same one.
std::wstring FirstFreeSuffix(const std::wstring& wanted, int64_t counter) {
    for (;; ++counter) {
        const std::wstring candidate = wanted + L"-" + std::to_wstring(counter);
        if (!Exists(candidate)) return candidate;
    }
}

}  // namespace

std::wstring MakePartFileName(const std::wstring& targetPath, int64_t index, int64_t taskId) {
    return targetPath + L".vlpart" + std::to_wstring(index) + L"_" + std::to_wstring(taskId);
}

PartList FindPartFiles(const std::wstring& targetPath, int64_t taskId) {
    const std::string target = common::ToUtf8(targetPath);
    const size_t slash = target.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "./" : target.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);

    // The anchors demand the whole name: for task 7 and target a.bin, "a.bin.vlpart0_7" matches,
    // but "a.bin.vlpart0_7-1" and "a.bin.vlpart0_71" do not.
    const Poco::RegularExpression pattern("^(" + QuoteLiterally(name) + ".vlpart([0-9]*_" +
                                          std::to_string(taskId) + "))$");
    PartList parts;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        const std::string entryName = entry.path().filename().string();
        // A link is no part file of ours, whatever it points at.
        if (entry.is_symlink() || !pattern.match(entryName)) continue;
        auto part = std::make_shared<CFilePart>(taskId, common::FromUtf8(folder + entryName), true);
        if (part->IsHeaderValid()) parts.push_back(std::move(part));
    }
    return parts;
}

bool PartsAreContiguous(const PartList& parts) {
    if (parts.empty()) return false;
    const PartList sorted = SortedByOffset(parts);
    const CFilePart& first = *sorted.front();
    const CFilePart& last = *sorted.back();
    // Parts at 0 and 50 of 50 bytes each span 50 + 50 - 0 = 100, which must equal the total size.
    // This checks the outer bounds only; the loop below finds gaps and overlaps inside them.
    if (first.GetTotalSize() != last.GetOffset() + last.GetLength() - first.GetOffset()) {
        return false;
    }
    for (size_t i = 1; i < sorted.size(); ++i) {
        if (sorted[i]->GetOffset() - sorted[i - 1]->GetOffset() != sorted[i - 1]->GetLength()) {
            return false;
        }
    }
    return true;
}

PartList RelayoutParts(const PartList& found, const std::wstring& targetPath, int64_t taskId,
                       int32_t connectionCount) {
    if (found.empty()) return {};
    // A sorted copy, from which each matched part is removed, so the caller's list stays unchanged
    // and no part can serve two pieces.
    PartList unused = SortedByOffset(found);
    const int64_t total = unused.front()->GetTotalSize();

    // A found part is kept only where it covers exactly the piece: one of
    // another length would overlap its neighbours or leave a gap, and the
    // merge joins the parts' bytes one after another.
    PartList parts;
    // A total of 100 in 3 pieces gives 0/33, 33/33 and 66/34 as start/length. A found part 33/33
    // is kept, while 50/50 fits none and is replaced by new parts.
    for (const CPlanPiece& piece : PartitionPlan(total, connectionCount)) {
        const auto match = std::find_if(unused.begin(), unused.end(), [&](const auto& part) {
            return part->GetOffset() == piece.start && part->GetLength() == piece.length;
        });
        if (match != unused.end()) {
            parts.push_back(*match);
            unused.erase(match);
            continue;
        }
        auto part = std::make_shared<CFilePart>(-1, L"", false);
        part->SetTotalSize(total);
        part->SetTaskId(taskId);
        part->SetOffset(piece.start);
        part->SetLength(piece.length);
        parts.push_back(std::move(part));
    }
    parts = SortedByOffset(std::move(parts));

    const std::wstring count = std::to_wstring(parts.size());
    for (size_t i = 0; i < parts.size(); ++i) {
        CFilePart& part = *parts[i];
        const std::wstring wanted = MakePartFileName(targetPath, static_cast<int64_t>(i), taskId);
        // New parts were made with an empty path, which sets them apart here from found ones that
        // already have a file.
        if (part.GetPath().empty()) {
            part.SetPath(MakeFreePartName(wanted, std::to_wstring(i), parts.size()));
            part.WriteHeader();
        } else if (part.GetPath() != wanted) {
            // The wanted name may still belong to a part that moves later in this loop. With task
            // 7, a part wanting "vlpart1_7" while that name is held by a readable part is parked
            // as "vlpart1_7-1".
            MovePart(part, MakeFreePartName(wanted, std::to_wstring(i), parts.size()));
        }
    }

    // Parts parked under a "-<k>" suffix get the first free plain name from <k> on.
    const Poco::RegularExpression parked(".*..vlpart[0-9]*_" + std::to_string(taskId) +
                                         "-([0-9]*)$");
    for (const auto& part : parts) {
        std::vector<std::string> groups;
        // On a match groups[0] is the whole path and groups[1] the digits after the hyphen; fewer
        // than two entries mean the part already has a plain name.
        if (parked.split(common::ToUtf8(part->GetPath()), groups) < 2) continue;
        int64_t c = 0;
        std::from_chars(groups[1].data(), groups[1].data() + groups[1].size(), c);
        // A part parked as "vlpart1_7-1" tries "vlpart1_7" first, then "vlpart2_7" and so on. The
        // number in a name can therefore differ from the part's place in the file; the order comes
        // from the offsets.
        for (;; ++c) {
            const std::wstring candidate = MakePartFileName(targetPath, c, taskId);
            if (!Exists(candidate)) {
                MovePart(*part, candidate);
                break;
            }
        }
    }
    return parts;
}

// RelayoutParts passes the number of parts as the counter, so counted suffixes start above every
// index: with 3 parts the index suffixes are -0 to -2 and the counted ones begin at -3.
std::wstring MakeFreePartName(const std::wstring& wanted, const std::wstring& indexText,
                              int64_t counter) {
    if (!Exists(wanted)) return wanted;
    if (!ParsePartHeader(wanted, -1).empty()) {
        const std::wstring byIndex = wanted + L"-" + indexText;
        if (!Exists(byIndex)) return byIndex;
    }
    return FirstFreeSuffix(wanted, counter);
}

}  // namespace downloader
