/*
 * Parses two kinds of answer header into plain values, without network access or lasting state.
 * For mirrors, a cursor-based reader yields one link at a time, and those marked as duplicates are
 * resolved against the base address, filtered by scheme and sorted by priority. For checksums, the
 * sha-256 member is picked from a comma-separated list, decoded from base64 and written as hex.
 * Unreadable input leads to a skipped link or an empty result, not to an exception from the
 * parsing.
 */
#include "downloader/protocol/SourceHeaders.h"

#include <Poco/Base64Decoder.h>
#include <Poco/Exception.h>
#include <Poco/String.h>
#include <Poco/URI.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <sstream>

#include "downloader/protocol/AddressText.h"

namespace downloader {
namespace {

constexpr size_t kSha256Bytes = 32;

/// Reads one link of a "Link" value after another; a link it cannot read is
/// skipped up to the next comma.
class CLinkReader {
public:
    explicit CLinkReader(const std::string& text) : text_(text) {}

    struct Link {
        std::string target;
        bool duplicate = false;
        int32_t priority = kNoMetalinkPriority;
    };

    std::optional<Link> Next() {
        for (;;) {
            SkipSpaceAnd(",");
            if (at_ >= text_.size()) return std::nullopt;
            if (text_[at_] == '<') {
                const size_t close = text_.find('>', at_);
                // Without a closing '>' nothing tells where the target ends, so reading stops
                // here; links returned earlier stay valid.
                if (close == std::string::npos) return std::nullopt;
                Link link;
                link.target = text_.substr(at_ + 1, close - at_ - 1);
                at_ = close + 1;
                ReadParameters(link);
                return link;
            }
            SkipPast(',');
        }
    }

private:
    // Starts just after the '>' and leaves at_ on the comma before the next link, just past it, or
    // at the end of the text, all of which Next accepts.
    void ReadParameters(Link& link) {
        for (;;) {
            SkipSpaceAnd("");
            if (at_ >= text_.size() || text_[at_] == ',') return;
            if (text_[at_] != ';') return SkipPast(',');
            ++at_;
            SkipSpaceAnd("");
            const size_t nameEnd = text_.find_first_of("=;,", at_);
            // With no delimiter left nameEnd is npos; the count is then huge and substr clips it
            // to the end of the text.
            const std::string name = Poco::toLower(Poco::trim(text_.substr(at_, nameEnd - at_)));
            at_ = nameEnd == std::string::npos ? text_.size() : nameEnd;
            std::string value;
            if (at_ < text_.size() && text_[at_] == '=') {
                ++at_;
                value = ReadValue();
            }
            if (name == "rel") {
                std::istringstream relations(Poco::toLower(value));
                // One "rel" may list several relations, as in "duplicate describedby"; a match,
                // once found, is kept.
                for (std::string relation; relations >> relation;)
                    link.duplicate = link.duplicate || relation == "duplicate";
            } else if (name == "pri") {
                int32_t priority = 0;
                const auto [end, error] =
                    std::from_chars(value.data(), value.data() + value.size(), priority);
                // The whole value must be a number in range: "1x" stops before its end, and "0" is
                // below 1, so both leave the priority as it was.
                if (error == std::errc() && end == value.data() + value.size() && priority >= 1 &&
                    priority < kNoMetalinkPriority)
                    link.priority = priority;
            }
        }
    }

    /// A token or a quoted string (its escapes undone).
    std::string ReadValue() {
        SkipSpaceAnd("");
        std::string value;
        if (at_ < text_.size() && text_[at_] == '"') {
            for (++at_; at_ < text_.size() && text_[at_] != '"'; ++at_) {
                // Stepping over the backslash takes the next character literally, so an escaped
                // quote does not end the string.
                if (text_[at_] == '\\' && at_ + 1 < text_.size()) ++at_;
                value += text_[at_];
            }
            if (at_ < text_.size()) ++at_;
            return value;
        }
        const size_t end = text_.find_first_of(";,", at_);
        value = Poco::trim(text_.substr(at_, end - at_));
        at_ = end == std::string::npos ? text_.size() : end;
        return value;
    }

    // Skips white space and the characters in `also`; an empty `also` matches none. The cast
    // matters because isspace is undefined for negative char values.
    void SkipSpaceAnd(const char* also) {
        while (at_ < text_.size() &&
               (std::isspace(static_cast<unsigned char>(text_[at_])) ||
                std::string_view(also).find(text_[at_]) != std::string_view::npos))
            ++at_;
    }

    void SkipPast(char c) {
        const size_t found = text_.find(c, at_);
        at_ = found == std::string::npos ? text_.size() : found + 1;
    }

    // Only a reference: the text must outlive the reader.
    const std::string& text_;
    size_t at_ = 0;
};

std::optional<std::string> Resolved(const std::string& base, const std::string& target) {
    try {
        Poco::URI uri(base);
        uri.resolve(target);
        const std::string resolved = uri.toString();
        const std::string scheme = SchemeOf(resolved);
        // Tested after resolving, since a relative target such as "/b" takes its scheme from the
        // base.
        if (scheme == "http" || scheme == "https" || scheme == "ftp") return resolved;
    } catch (const Poco::Exception&) {
    }
    return std::nullopt;
}

/// The value that `algorithm` (lower case) has in a comma-separated list of
/// "name=value" members, parameters after ";" dropped.
std::optional<std::string> Member(const std::string& list, const std::string& algorithm) {
    std::istringstream members(list);
    for (std::string member; std::getline(members, member, ',');) {
        // The first '=' splits the member, so base64 padding stays in the value.
        const size_t equals = member.find('=');
        if (equals == std::string::npos) continue;
        if (Poco::toLower(Poco::trim(member.substr(0, equals))) != algorithm) continue;
        // In "sha-256=abc;q=1" the '=' is at 7 and the ';' at 11, so 3 characters are taken:
        // "abc". Without a ';' the count runs past the end and substr clips it.
        return Poco::trim(member.substr(equals + 1, member.find(';') - equals - 1));
    }
    return std::nullopt;
}

std::optional<std::string> Sha256Hex(const std::string& base64) {
    if (base64.empty()) return std::nullopt;
    std::istringstream encoded(base64);
    Poco::Base64Decoder decoder(encoded);
    // One byte more than a sha-256 tells a longer value; text that is not
    // base64 leaves the stream bad (the read catches the decoder's throw).
    std::string bytes(kSha256Bytes + 1, '\0');
    decoder.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (decoder.bad()) return std::nullopt;
    bytes.resize(static_cast<size_t>(decoder.gcount()));
    // A short value gives fewer than 32 bytes and a long one fills all 33, so both are refused.
    if (bytes.size() != kSha256Bytes) return std::nullopt;
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (const unsigned char byte : bytes) {
        // High half first: the byte 0xAF becomes "af". As the byte is unsigned, both indexes stay
        // within 0 to 15.
        hex += kDigits[byte >> 4];
        hex += kDigits[byte & 0xF];
    }
    return hex;
}

}  // namespace

std::vector<MetalinkAddress> DuplicateLinks(const std::string& links, const std::string& base) {
    std::vector<MetalinkAddress> addresses;
    CLinkReader reader(links);
    while (const auto link = reader.Next()) {
        if (!link->duplicate) continue;
        if (auto url = Resolved(base, link->target))
            addresses.push_back({std::move(*url), link->priority});
    }
    // Priorities 2, none, 1 come out as 1, 2, none, because kNoMetalinkPriority is above every
    // accepted value.
    std::stable_sort(addresses.begin(), addresses.end(),
                     [](const auto& a, const auto& b) { return a.priority < b.priority; });
    return addresses;
}

std::optional<std::string> AnnouncedSha256(const std::string& digest,
                                           const std::string& reprDigest) {
    // Once this header names a sha-256 it decides alone: a malformed value gives none, without
    // falling back to `digest`.
    if (const auto value = Member(reprDigest, "sha-256")) {
        // A structured-field byte sequence: ":BASE64:".
        if (value->size() < 2 || value->front() != ':' || value->back() != ':') return std::nullopt;
        return Sha256Hex(value->substr(1, value->size() - 2));
    }
    if (const auto value = Member(digest, "sha-256")) return Sha256Hex(*value);
    return std::nullopt;
}

}  // namespace downloader
