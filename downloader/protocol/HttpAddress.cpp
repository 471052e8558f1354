/*
 * Cuts addresses into parts and builds request targets and redirect addresses from them by plain
 * text work, while origin and host are read through Poco::URI. RequestTargetOf and ResolveLocation
 * both refuse control characters first, then split with PartsOf; the former escapes what it joins,
 * the latter merges two sets of parts and escapes nothing. Parse failures in OriginOf and HostOf
 * come back as empty strings, whereas control characters throw. The functions share no mutable
 * state.
 */
#include "downloader/protocol/HttpAddress.h"

#include <Poco/Exception.h>
#include <Poco/String.h>
#include <Poco/URI.h>

#include <cctype>
#include <string_view>
#include <vector>

#include "common/Text.h"

namespace downloader {
namespace {

bool IsHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

void RefuseControlCharacters(std::string_view text) {
    for (const char c : text) {
        // Through a signed char, bytes from 0x80 up would be negative and count as control
        // characters.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            throw Poco::SyntaxException("control character in address");
        }
    }
}

// The parts of an address that resolution needs, as written.
struct AddressParts {
    std::string scheme;     ///< without ":"
    std::string authority;  ///< without "//"
    std::string path;
    std::string query;  ///< with its "?", empty when none
};

// The length of a leading "scheme:", 0 when the text starts with none.
size_t SchemeLength(std::string_view text) {
    if (text.empty() || !std::isalpha(static_cast<unsigned char>(text.front()))) return 0;
    for (size_t i = 1; i < text.size(); ++i) {
        const char c = text[i];
        if (c == ':') return i + 1;
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
            return 0;
        }
    }
    return 0;
}

AddressParts PartsOf(std::string_view address) {
    AddressParts parts;
    // The fragment goes first, so that a "/" or "?" inside it cannot be taken for the start of a
    // path or query.
    address = address.substr(0, address.find('#'));
    if (const size_t scheme = SchemeLength(address); scheme > 0) {
        parts.scheme = address.substr(0, scheme - 1);
        address.remove_prefix(scheme);
    }
    if (address.substr(0, 2) == "//") {
        address.remove_prefix(2);
        // A query may follow the authority directly: "//h?q" gives authority "h", an empty path
        // and query "?q".
        const size_t end = address.find_first_of("/?");
        parts.authority = address.substr(0, end);
        address = end == std::string_view::npos ? std::string_view() : address.substr(end);
    }
    const size_t question = address.find('?');
    parts.path = address.substr(0, question);
    if (question != std::string_view::npos) parts.query = address.substr(question);
    return parts;
}

// RFC 3986 section 5.2.4: "." and ".." segments go.
std::string WithoutDotSegments(const std::string& path) {
    std::vector<std::string> kept;
    size_t start = path.empty() || path.front() != '/' ? 0 : 1;
    bool endsInFolder = false;
    // The bound includes size() so that a trailing slash yields one last empty segment: "/a/"
    // keeps "a" and "", which join to "/a/" again.
    while (start <= path.size()) {
        const size_t slash = path.find('/', start);
        const std::string segment =
            path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        endsInFolder = segment == "." || segment == "..";
        if (segment == "..") {
            // A ".." with nothing left to remove is dropped, so "/../a" becomes "/a".
            if (!kept.empty()) kept.pop_back();
        } else if (segment != ".") {
            kept.push_back(segment);
        }
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    std::string result = path.empty() || path.front() != '/' ? "" : "/";
    for (size_t i = 0; i < kept.size(); ++i) result += (i > 0 ? "/" : "") + kept[i];
    // A final dot segment names a folder, so its slash is put back: "/a/b/.." keeps "a" and
    // becomes "/a/".
    if (endsInFolder && (result.empty() || result.back() != '/')) result += '/';
    return result;
}

std::string Joined(const AddressParts& parts) {
    return parts.scheme + "://" + parts.authority + parts.path + parts.query;
}

}  // namespace

std::string RequestTargetOf(const std::string& address) {
    RefuseControlCharacters(address);
    const AddressParts parts = PartsOf(address);
    // "http:x" has a path without its slash; the origin form needs one.
    const std::string slash = parts.path.empty() || parts.path.front() != '/' ? "/" : "";
    const std::string written = slash + parts.path + parts.query;
    static constexpr char kHex[] = "0123456789ABCDEF";
    static constexpr std::string_view kUnsafe = " \"<>\\^`{|}";
    std::string target;
    target.reserve(written.size());
    for (size_t i = 0; i < written.size(); ++i) {
        const char c = written[i];
        const auto byte = static_cast<unsigned char>(c);
        // An escape needs two hex digits after the "%": "%2F" passes unchanged, while "50%"
        // becomes "50%25".
        const bool strayPercent =
            c == '%' &&
            !(i + 2 < written.size() && IsHexDigit(written[i + 1]) && IsHexDigit(written[i + 2]));
        if (byte >= 0x80 || kUnsafe.find(c) != std::string_view::npos || strayPercent) {
            target += '%';
            target += kHex[byte >> 4];
            target += kHex[byte & 0x0F];
        } else {
            target += c;
        }
    }
    return target;
}

std::string ResolveLocation(const std::string& base, const std::string& location) {
    RefuseControlCharacters(location);
    // An absolute location replaces the base entirely and is returned as written, fragment
    // included.
    if (SchemeLength(location) > 0) return location;
    const AddressParts from = PartsOf(base);
    const AddressParts reference = PartsOf(location);
    // Scheme and authority are inherited from the base; each branch overwrites just what the
    // reference replaces.
    AddressParts to = from;
    if (location.substr(0, 2) == "//") {
        to.authority = reference.authority;
        to.path = WithoutDotSegments(reference.path);
        to.query = reference.query;
    } else if (reference.path.empty()) {
        // "?p=2" keeps the base's path and changes its query; an empty location gives the base
        // without its fragment.
        if (!reference.query.empty()) to.query = reference.query;
    } else if (reference.path.front() == '/') {
        to.path = WithoutDotSegments(reference.path);
        to.query = reference.query;
    } else {
        // The reference replaces what follows the base path's last slash: "../c" against "/a/b" is
        // joined as "/a/../c" and becomes "/c". A base without a path counts as "/".
        const size_t folderEnd = from.path.rfind('/');
        const std::string folder =
            folderEnd == std::string::npos ? "/" : from.path.substr(0, folderEnd + 1);
        to.path = WithoutDotSegments(folder + reference.path);
        to.query = reference.query;
    }
    return Joined(to);
}

bool IsCredentialHeader(const std::wstring& name) {
    const std::string text = common::ToUtf8(name);
    return Poco::icompare(text, "Authorization") == 0 || Poco::icompare(text, "Cookie") == 0;
}

std::string OriginOf(const std::string& address) {
    try {
        const Poco::URI uri(address);
        if (uri.getHost().empty()) return {};
        return uri.getScheme() + "://" + Poco::toLower(uri.getHost()) + ":" +
               std::to_string(uri.getPort());
    } catch (const Poco::Exception&) {
        return {};
    }
}

std::string HostOf(const std::string& address) {
    try {
        return Poco::toLower(Poco::URI(address).getHost());
    } catch (const Poco::Exception&) {
        return {};
    }
}

}  // namespace downloader
