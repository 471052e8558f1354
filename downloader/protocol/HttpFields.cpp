/*
 * Parses the header fields that tell how large an answer's body is and where it ends. The parsers
 * return nothing for text they do not accept, so callers can tell a missing value from zero.
 * ParseByteCount is the strict base that the range parsers and BodyFramingOf build on; those trim
 * blanks around the field's value first, because it accepts none. BodyFramingOf alone throws, for
 * a transfer coding it cannot undo.
 */
#include "downloader/protocol/HttpFields.h"

#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/NetException.h>
#include <Poco/String.h>

#include <charconv>
#include <vector>

namespace downloader {
namespace {

constexpr std::string_view kBlanks = " \t";

std::string_view Trimmed(std::string_view text) {
    const size_t first = text.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

// The comma-separated codings of "Transfer-Encoding" in lower case, from
// every line of the field.
std::vector<std::string> TransferCodings(const Poco::Net::HTTPResponse& response) {
    std::vector<std::string> codings;
    // Fields with equal names stand next to each other in the collection, so the walk ends at the
    // first other name.
    for (auto it = response.find(Poco::Net::HTTPMessage::TRANSFER_ENCODING);
         it != response.end() &&
         Poco::icompare(it->first, Poco::Net::HTTPMessage::TRANSFER_ENCODING) == 0;
         ++it) {
        std::string_view rest = it->second;
        while (!rest.empty()) {
            const size_t comma = rest.find(',');
            // Empty elements are dropped: "identity, , Chunked" gives "identity" and "chunked".
            const std::string_view coding = Trimmed(rest.substr(0, comma));
            if (!coding.empty()) codings.push_back(Poco::toLower(std::string(coding)));
            rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        }
    }
    return codings;
}

}  // namespace

std::optional<int64_t> ParseByteCount(std::string_view text) {
    // The test of the first character is needed because from_chars would accept a minus sign for a
    // signed type.
    if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
    int64_t value = 0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    // Rejects a number too large for 64 bits as well as trailing text: "12x" stops at the "x",
    // before the end.
    if (error != std::errc() || stop != end) return std::nullopt;
    return value;
}

std::optional<CContentRange> ParseContentRange(std::string_view value) {
    value = Trimmed(value);
    constexpr std::string_view kUnit = "bytes ";
    if (value.size() < kUnit.size() ||
        Poco::icompare(std::string(value.substr(0, kUnit.size())), std::string(kUnit)) != 0) {
        return std::nullopt;
    }
    value.remove_prefix(kUnit.size());
    const size_t dash = value.find('-');
    const size_t slash = value.find('/');
    if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) {
        return std::nullopt;
    }
    const auto first = ParseByteCount(value.substr(0, dash));
    const auto last = ParseByteCount(value.substr(dash + 1, slash - dash - 1));
    if (!first || !last || *first > *last) return std::nullopt;
    CContentRange range{*first, *last, -1};
    const std::string_view total = value.substr(slash + 1);
    if (total == "*") return range;
    const auto count = ParseByteCount(total);
    // Digits beyond any size a file can have say no more than "*".
    if (!count && !total.empty() &&
        total.find_first_not_of("0123456789") == std::string_view::npos) {
        return range;
    }
    // `last` is inclusive, so 0-499 needs a total of at least 500; "0-499/499" is refused.
    if (!count || *last >= *count) return std::nullopt;
    range.total = *count;
    return range;
}

std::optional<int64_t> ParseUnsatisfiedRangeTotal(std::string_view value) {
    value = Trimmed(value);
    constexpr std::string_view kUnit = "bytes */";
    if (value.size() <= kUnit.size() ||
        Poco::icompare(std::string(value.substr(0, kUnit.size())), std::string(kUnit)) != 0) {
        return std::nullopt;
    }
    return ParseByteCount(value.substr(kUnit.size()));
}

CBodyFraming BodyFramingOf(const Poco::Net::HTTPResponse& response, const std::string& method) {
    using Kind = CBodyFraming::Kind;
    const int status = response.getStatus();
    // Checked before the length: an answer to HEAD or a 304 may state a "Content-Length" though no
    // body follows, and waiting for one would stall.
    if (method == Poco::Net::HTTPRequest::HTTP_HEAD || status < 200 ||
        status == Poco::Net::HTTPResponse::HTTP_NO_CONTENT ||
        status == Poco::Net::HTTPResponse::HTTP_NOT_MODIFIED) {
        return {Kind::kNone, -1};
    }
    if (response.has(Poco::Net::HTTPMessage::TRANSFER_ENCODING)) {
        // A body in any coding but chunked would be saved in that coding.
        const std::vector<std::string> codings = TransferCodings(response);
        for (size_t i = 0; i < codings.size(); ++i) {
            // "identity, chunked" passes; "chunked, identity" throws, because "chunked" counts
            // only in last place.
            const bool lastChunked = codings[i] == "chunked" && i + 1 == codings.size();
            if (codings[i] != "identity" && !lastChunked) {
                throw Poco::Net::HTTPException("unsupported transfer coding", codings[i]);
            }
        }
        if (!codings.empty() && codings.back() == "chunked") return {Kind::kChunked, -1};
        // Reached with "identity" alone or an empty field. A "Content-Length" in the same answer
        // is not looked at.
        return {Kind::kUntilClose, -1};
    }
    if (response.has(Poco::Net::HTTPMessage::CONTENT_LENGTH)) {
        // A length that does not read as one leaves the body to the close.
        const auto length =
            ParseByteCount(Trimmed(response.get(Poco::Net::HTTPMessage::CONTENT_LENGTH)));
        if (length) return {Kind::kLength, *length};
    }
    return {Kind::kUntilClose, -1};
}

}  // namespace downloader
