// The HTTP module's readings of text, without a server: Content-Range, body
// framing, request targets, redirect targets, proxy exceptions, server-chosen
// names and the chunk decoder.
#include <Poco/Exception.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/NetException.h>
#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/Text.h"
#include "downloader/protocol/HttpAddress.h"
#include "downloader/protocol/HttpConnection.h"
#include "downloader/protocol/HttpFields.h"
#include "downloader/protocol/HttpResponseBody.h"
#include "downloader/protocol/ServerChosenName.h"
#include "tests/support/MemoryBodySource.h"

namespace downloader {
namespace {

// One Content-Range text and what parsing must give: nothing when the text is refused, else the
// first byte, the last byte and the total, where -1 stands for a total that isn't known.
struct RangeCase {
    const char* text;
    std::optional<CContentRange> range;
};

TEST(HttpContentRange, Table) {
    // Both ends are inclusive, so "bytes 0-1/2" covers a whole two-byte file, while "bytes 0-1/1"
    // names byte 1 of a file that has just byte 0. The unit's case and outer blanks don't matter,
    // but text after the total does.
    const std::vector<RangeCase> cases = {
        {"bytes 0-1/1048576", CContentRange{0, 1, 1048576}},
        {"bytes 4000-9999/10000", CContentRange{4000, 9999, 10000}},
        {"BYTES 0-0/1", CContentRange{0, 0, 1}},
        {"bytes 5-9/*", CContentRange{5, 9, -1}},
        {" bytes 0-1/2 ", CContentRange{0, 1, 2}},
        {"bytes 0-1/99999999999999999999", CContentRange{0, 1, -1}},  // no size is that big
        {"bytes 0-1/1", std::nullopt},                                // last byte beyond the total
        {"bytes 9-5/10", std::nullopt},                               // first after last
        {"bytes */10", std::nullopt},  // an unsatisfied range names no bytes
        {"bytes -1-5/10", std::nullopt},
        {"bytes 0-1/", std::nullopt},
        {"bytes 0-1/12 trailing", std::nullopt},
        {"bytes 0-1", std::nullopt},
        {"items 0-1/2", std::nullopt},
        {"bytes=0-1/2", std::nullopt},
        {"", std::nullopt},
    };
    for (const RangeCase& c : cases) {
        const auto range = ParseContentRange(c.text);
        // This has to be an assertion that ends the test: the lines below dereference both
        // optionals, which is undefined when one of them is empty.
        ASSERT_EQ(range.has_value(), c.range.has_value()) << c.text;
        // Here both sides are empty, so a refusal was expected and there are no numbers to
        // compare.
        if (!range) continue;
        EXPECT_EQ(range->first, c.range->first) << c.text;
        EXPECT_EQ(range->last, c.range->last) << c.text;
        EXPECT_EQ(range->total, c.range->total) << c.text;
    }
}

struct FramingCase {
    const char* name;
    int status;
    std::string method;
    // A list of pairs rather than a map, because a row may repeat a field name and the order of
    // the lines has to survive.
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<CBodyFraming::Kind> kind;  ///< nothing: refused
    // Expected to be -1 for each framing but kLength, even where the headers carry a
    // Content-Length.
    int64_t length;
};

TEST(HttpBodyFraming, TransferEncodingWinsAndOnlyChunkedIsDecoded) {
    using Kind = CBodyFraming::Kind;
    // In "chunkedBeatsLength" the 100000 must not leak into the result: the kind is kChunked and
    // the length -1. "identityOnly" shows that any Transfer-Encoding sets Content-Length aside, so
    // its 5 is ignored and the body runs until the connection closes. A HEAD answer has no body
    // although it announces 100 bytes.
    const std::vector<FramingCase> cases = {
        {"length", 200, "GET", {{"Content-Length", "100"}}, Kind::kLength, 100},
        {"close", 200, "GET", {}, Kind::kUntilClose, -1},
        {"chunked", 200, "GET", {{"Transfer-Encoding", "Chunked"}}, Kind::kChunked, -1},
        {"chunkedBeatsLength",
         200,
         "GET",
         {{"Content-Length", "100000"}, {"Transfer-Encoding", "chunked"}},
         Kind::kChunked,
         -1},
        {"identityThenChunked",
         206,
         "GET",
         {{"Transfer-Encoding", "identity, chunked"}},
         Kind::kChunked,
         -1},
        {"twoLines",
         200,
         "GET",
         {{"Transfer-Encoding", "identity"}, {"Transfer-Encoding", "chunked"}},
         Kind::kChunked,
         -1},
        {"gzipChunked", 200, "GET", {{"Transfer-Encoding", "gzip, chunked"}}, std::nullopt, -1},
        {"chunkedGzip", 200, "GET", {{"Transfer-Encoding", "chunked, gzip"}}, std::nullopt, -1},
        {"chunkedTwice", 200, "GET", {{"Transfer-Encoding", "chunked, chunked"}}, std::nullopt, -1},
        {"identityOnly",
         200,
         "GET",
         {{"Transfer-Encoding", "identity"}, {"Content-Length", "5"}},
         Kind::kUntilClose,
         -1},
        {"badLength", 200, "GET", {{"Content-Length", "+5"}}, Kind::kUntilClose, -1},
        {"head", 200, "HEAD", {{"Content-Length", "100"}}, Kind::kNone, -1},
        {"notModified", 304, "GET", {{"Content-Length", "100"}}, Kind::kNone, -1},
        {"noContent", 204, "GET", {}, Kind::kNone, -1},
    };
    for (const FramingCase& c : cases) {
        Poco::Net::HTTPResponse response(
            static_cast<Poco::Net::HTTPResponse::HTTPStatus>(c.status));
        // add() keeps an earlier field of the same name where set() would replace it; "twoLines"
        // needs both Transfer-Encoding lines to reach the framing code.
        for (const auto& [name, value] : c.headers) response.add(name, value);
        // Refusal is an exception and not a kind of framing, so these rows are finished before a
        // result is looked at.
        if (!c.kind) {
            EXPECT_THROW(BodyFramingOf(response, c.method), Poco::Net::HTTPException) << c.name;
            continue;
        }
        const CBodyFraming framing = BodyFramingOf(response, c.method);
        EXPECT_EQ(framing.kind, *c.kind) << c.name;
        EXPECT_EQ(framing.length, c.length) << c.name;
    }
}

TEST(HttpRequestTarget, SentAsWrittenEncodedOnlyWhereItMust) {
    // Escapes already in the address stay as they are: turning %2F into "/" would ask for another
    // path. A percent sign without two hex digits after it is itself escaped, so "/100%/x%zz"
    // becomes "/100%25/x%25zz". User-info and fragment are not part of the target, and an empty
    // path becomes "/".
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"http://h/a%2Fb%2B%3B%26c?q=%2F&r=1", "/a%2Fb%2B%3B%26c?q=%2F&r=1"},
        {"http://h/a b{c}|d\"e.bin?x=%26y z", "/a%20b%7Bc%7D%7Cd%22e.bin?x=%26y%20z"},
        {"http://h/100%/x%zz", "/100%25/x%25zz"},
        {"http://h/\xC3\xBC.bin", "/%C3%BC.bin"},
        {"http://h/f#frag", "/f"},
        {"http://h:8080", "/"},
        {"http://h?q=1", "/?q=1"},
        {"http:relative", "/relative"},
        {"http://u:p@h/f?a=b", "/f?a=b"},
    };
    for (const auto& [address, target] : cases) EXPECT_EQ(RequestTargetOf(address), target);
    // Line breaks and other control characters are refused rather than escaped, since a raw one
    // could end the request line and start a header. The row with the zero byte passes its length,
    // 12, because a string built from the bare literal would stop at that byte.
    const std::vector<std::string> bad = {"http://h/f?a=1\r\nX-Injected: 1", "http://h/a\nb",
                                          "http://h/a\tb", std::string("http://h/a\0b", 12),
                                          "http://h/a\x7F"};
    for (const std::string& address : bad) {
        EXPECT_THROW(RequestTargetOf(address), Poco::SyntaxException);
    }
}

TEST(HttpRedirectTarget, ResolvedAgainstTheAskedAddress) {
    // The base has a port, two directories and a query, so each result shows which of these parts
    // were kept and which were replaced.
    const std::string base = "http://h:8080/dir/sub/f.bin?q=1";
    // "//mirror.example" takes just the scheme from the base, so port 8080 is gone. "../../../g"
    // climbs one level more than /dir/sub/ has and stops at the root, giving /g. An empty location
    // keeps the query, "?y=2" replaces it, and "g" drops it along with f.bin.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"https://other/x", "https://other/x"},
        {"//mirror.example/x%2Fy", "http://mirror.example/x%2Fy"},
        {"//mirror.example", "http://mirror.example"},
        {"/files/a%2Fb?x=%26", "http://h:8080/files/a%2Fb?x=%26"},
        {"g", "http://h:8080/dir/sub/g"},
        {"./g", "http://h:8080/dir/sub/g"},
        {"../g", "http://h:8080/dir/g"},
        {"../../../g", "http://h:8080/g"},
        {"..", "http://h:8080/dir/"},
        {"?y=2", "http://h:8080/dir/sub/f.bin?y=2"},
        {"", "http://h:8080/dir/sub/f.bin?q=1"},
        {"#frag", "http://h:8080/dir/sub/f.bin?q=1"},
        {"/a/./b/../c", "http://h:8080/a/c"},
    };
    for (const auto& [location, resolved] : cases) {
        EXPECT_EQ(ResolveLocation(base, location), resolved) << location;
    }
    // A server picks the location, so a line break in it is refused here too instead of being
    // carried into the next request.
    EXPECT_THROW(ResolveLocation(base, "/x\r\nSet-Cookie: a"), Poco::SyntaxException);
}

// Origins are compared as plain strings, so the text has to be uniform: host in lower case, port
// written out even when it is the scheme's default, user-info and path left out.
TEST(HttpOrigin, SchemeHostAndPort) {
    EXPECT_EQ(OriginOf("http://U:P@Host.Example/f"), "http://host.example:80");
    EXPECT_EQ(OriginOf("https://host.example/f"), "https://host.example:443");
    EXPECT_EQ(OriginOf("http://host.example:8080"), "http://host.example:8080");
    // The same host under another scheme is another origin; here both the scheme and the default
    // port, 80 against 443, differ.
    EXPECT_NE(OriginOf("http://h/"), OriginOf("https://h/"));
    // Text without an origin gives an empty string, not an exception.
    EXPECT_EQ(OriginOf("not an address"), "");
}

TEST(HttpNoProxy, NamesAHostAndWhatLiesBelowIt) {
    struct Case {
        const wchar_t* list;
        const char* host;
        bool bypass;
    };
    // An entry matches the host itself or an ending that begins at a dot: "example" covers
    // "h.example" but not "badexample". A leading dot makes no difference, blanks around an entry
    // are dropped, and the empty entry in "a.t,,c.t" matches nothing.
    const std::vector<Case> cases = {
        {L"", "h.example", false},
        {L"*", "anything", true},
        {L"h.example", "h.example", true},
        {L"h.example", "H.EXAMPLE", true},
        {L"example", "h.example", true},
        {L".example", "h.example", true},
        {L".example", "example", true},
        {L"example", "badexample", false},
        {L"a.t, b.t ,c.t", "b.t", true},
        {L"a.t,,c.t", "b.t", false},
        {L"127.0.0.1", "127.0.0.1", true},
        {L"0.0.1", "127.0.0.1", true},  // curl matches numbers as names too
    };
    for (const Case& c : cases) {
        // The list is narrowed character by character just for the failure message, which works
        // because the lists in the table are plain ASCII.
        EXPECT_EQ(BypassesProxy(c.list, c.host), c.bypass)
            << c.host << " in " << std::string(c.list, c.list + wcslen(c.list));
    }
}

TEST(ServerChosenName, NeitherHiddenNorDeceiving) {
    using downloader::NameEncoding;
    const struct {
        std::wstring text;
        // Says whether the text still has percent escapes to undo. The same "%252eprofile" becomes
        // "%2eprofile" when percent-encoded and stays untouched when already decoded.
        NameEncoding encoding;
        // Empty when nothing usable is left, as for "..", so a caller has to be ready to find a
        // name elsewhere.
        std::wstring safe;
    } cases[] = {
        {L"setup.exe", NameEncoding::kDecoded, L"setup.exe"},
        {L".profile", NameEncoding::kDecoded, L"_profile"},
        {L"..hidden", NameEncoding::kDecoded, L"_.hidden"},
        {L"invoice\u202Efdp.exe", NameEncoding::kDecoded, L"invoicefdp.exe"},
        {L"a\u200Eb\u200Fc\u061Cd\u2066e\u2069f\u202Ag", NameEncoding::kDecoded, L"abcdefg"},
        {L"x\u0085y\u009Fz\u007F\u0001", NameEncoding::kDecoded, L"xyz"},
        {L"\u202E.bashrc", NameEncoding::kDecoded,
         L"_bashrc"},  // the dot is first once the control is gone
        {L"\u00FCber.bin", NameEncoding::kDecoded, L"\u00FCber.bin"},
        {L"..", NameEncoding::kDecoded, L""},
        // Decoded once, then filtered: the filters see the final text.
        {L"%2eprofile", NameEncoding::kPercentEncoded, L"_profile"},
        {L"%252eprofile", NameEncoding::kPercentEncoded, L"%2eprofile"},
        {L"%252eprofile", NameEncoding::kDecoded, L"%252eprofile"},
        {L"invoice%E2%80%AEfdp.exe", NameEncoding::kPercentEncoded, L"invoicefdp.exe"},
        {L"x%C2%9By.txt", NameEncoding::kPercentEncoded, L"xy.txt"},
        {L"%0A%2E.x", NameEncoding::kPercentEncoded, L"_.x"},
        {L"%2E%2E", NameEncoding::kPercentEncoded, L""},
        {L"100%.txt", NameEncoding::kPercentEncoded, L"100%.txt"},
    };
    // The order of steps matters: "%0A%2E.x" decodes to a line feed and "..x", the control
    // character is removed, and the dot that is now first becomes an underscore, giving "_.x".
    // Checking for a leading dot any earlier would miss it.
    for (const auto& c : cases) {
        EXPECT_EQ(SafeServerChosenName(c.text, c.encoding), c.safe) << common::ToUtf8(c.text);
    }
}

struct ChunkCase {
    const char* name;
    std::string wire;
    // What the reader gets even when the body turns out broken: bytes handed out before the error
    // are not taken back, so `whole` has to be checked as well.
    std::string decoded;
    bool whole;
};

TEST(HttpChunkedBody, DecodedStrictly) {
    // Sizes are hexadecimal, so "A" announces ten bytes. In "longerThanAnnounced" the size 2
    // yields "ab", then "c" stands where a line end must be and decoding stops. "cutInTrailer" has
    // its zero chunk but lacks the blank line that closes the trailer, so it isn't whole.
    // "tooManyDigits" is refused for its 16 digits although the value is just 3.
    const std::vector<ChunkCase> cases = {
        {"plain", "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", "abcde", true},
        {"bareLineFeeds", "3\nabc\n0\n\n", "abc", true},
        {"extensionsAndTrailer", "3;x=1\r\nabc\r\n0\r\nT: v\r\n\r\n", "abc", true},
        {"blankBeforeExtension", "3 ;x\r\nabc\r\n0\r\n\r\n", "abc", true},
        {"upperHex", "A\r\n0123456789\r\n0\r\n\r\n", "0123456789", true},
        {"noLastChunk", "3\r\nabc\r\n", "abc", false},
        {"cutInData", "5\r\nabc", "abc", false},
        {"cutInTrailer", "3\r\nabc\r\n0\r\nT: v\r\n", "abc", false},
        // Bytes between a chunk's data and its line end break the body.
        {"junkAfterData", "3\r\nabcXY\r\n2\r\nde\r\n0\r\n\r\n", "abc", false},
        {"longerThanAnnounced", "2\r\nabc\r\n0\r\n\r\n", "ab", false},
        {"noDigits", "\r\nabc\r\n0\r\n\r\n", "", false},
        {"blankBeforeSize", " 3\r\nabc\r\n0\r\n\r\n", "", false},
        {"junkAfterSize", "3x\r\nabc\r\n0\r\n\r\n", "", false},
        {"tooManyDigits", "0000000000000003\r\nabc\r\n0\r\n\r\n", "", false},
        {"carriageReturnAlone", "3\rabc\r\n0\r\n\r\n", "", false},
    };
    for (const ChunkCase& c : cases) {
        // Declared before the body that reads from it, so it is destroyed after it.
        testsupport::MemoryBodySource source(c.wire);
        CResponseBody body(source, CResponseBody::Framing::kChunked, -1);
        std::ostringstream decoded;
        // Drains the body to its end, which must come before IsWhole() is asked. When no bytes
        // come, this sets the failbit of `decoded`, but its text is still the empty string the row
        // expects.
        decoded << body.rdbuf();
        EXPECT_EQ(decoded.str(), c.decoded) << c.name;
        EXPECT_EQ(body.IsWhole(), c.whole) << c.name;
    }
}

TEST(HttpBodyUntilClose, WholeOnlyWithTheAnnouncedLength) {
    // With no framing the close of the connection is the end, so a length is just a check
    // afterwards: five bytes arrive, which fits -1 (nothing announced) and 5, but not 6.
    for (const auto& [announced, whole] :
         std::vector<std::pair<int64_t, bool>>{{-1, true}, {5, true}, {6, false}}) {
        testsupport::MemoryBodySource source("abcde");
        CResponseBody body(source, CResponseBody::Framing::kUntilClose, announced);
        std::ostringstream decoded;
        decoded << body.rdbuf();
        EXPECT_EQ(decoded.str(), "abcde");
        EXPECT_EQ(body.IsWhole(), whole) << announced;
    }
    testsupport::MemoryBodySource source("abcde");
    // A refused body gives the reader nothing although the source holds five bytes, and it must
    // not pass for a complete empty file.
    CResponseBody refused(source, CResponseBody::Framing::kRefused, -1);
    std::ostringstream nothing;
    nothing << refused.rdbuf();
    EXPECT_EQ(nothing.str(), "");
    EXPECT_FALSE(refused.IsWhole());
}

// Whether a kept connection may carry the next answer: only when the body was
// read exactly to its framed end, and never past it.
TEST(HttpBodyEnd, ReadExactlyToItsFramedEnd) {
    using Framing = CResponseBody::Framing;
    struct Case {
        const char* name;
        Framing framing;
        int64_t announced;
        // "NEXT" plays the part of the following answer on the same connection, whose bytes must
        // not end up in this body's data.
        std::string wire;
        std::streamsize read;  // bytes the reader asks for
        std::string data;      // what it gets
        bool atEnd;
    };
    // "lengthNeverPastItsEnd" asks for 9 bytes, and 9 are on the wire, but the framing allows 5.
    // "chunkDataLeft" stops after the first chunk with "de" still to come, so it isn't at the end.
    // A body that runs until the close can't leave the connection usable, while an empty one is at
    // its end before any read.
    const std::vector<Case> cases = {
        {"lengthRead", Framing::kLength, 5, "abcdeNEXT", 5, "abcde", true},
        {"lengthNeverPastItsEnd", Framing::kLength, 5, "abcdeNEXT", 9, "abcde", true},
        {"lengthLeftUnread", Framing::kLength, 5, "abcde", 3, "abc", false},
        {"lengthCut", Framing::kLength, 8, "abcde", 8, "abcde", false},
        // The closing chunk is framing: it is read for the connection's sake.
        {"chunkDataRead", Framing::kChunked, -1, "3\r\nabc\r\n0\r\n\r\nNEXT", 3, "abc", true},
        {"chunkDataLeft", Framing::kChunked, -1, "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", 3, "abc",
         false},
        {"chunkWithoutEnd", Framing::kChunked, -1, "3\r\nabc\r\n", 3, "abc", false},
        {"untilCloseNever", Framing::kUntilClose, -1, "abc", 9, "abc", false},
        {"empty", Framing::kEmpty, -1, "NEXT", 9, "", true},
    };
    for (const Case& c : cases) {
        testsupport::MemoryBodySource source(c.wire);
        CResponseBody body(source, c.framing, c.announced);
        // Sized for the full request, as read() writes straight into it; a row may get fewer bytes
        // than it asks for.
        std::string data(static_cast<size_t>(c.read), '\0');
        body.read(data.data(), c.read);
        // A short read sets the stream's fail and end bits, so the count of the last read is what
        // tells how much of the buffer is real data.
        data.resize(static_cast<size_t>(body.gcount()));
        EXPECT_EQ(data, c.data) << c.name;
        // Asked after the partial read, because the answer depends on how far the reader got: with
        // the length 5, having read 5 bytes gives true and having read 3 gives false.
        EXPECT_EQ(body.ReadToFramedEnd(), c.atEnd) << c.name;
    }
}

}  // namespace
}  // namespace downloader
