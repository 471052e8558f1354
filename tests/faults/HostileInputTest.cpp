// Names and answers a hostile or broken server may send: the download lands
// in its destination folder under a safe name, or the plan fails with a code,
// and nothing is written anywhere else.
#include <gtest/gtest.h>

#include <filesystem>

#include "downloader/layout/FileManager.h"
#include "tests/support/FileHelpers.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestHttpServer.h"
#include "tests/task/TaskHarness.h"

using tasktest::LocalConfig;
using tasktest::RecordingListener;
using tasktest::StartTask;
using testsupport::PatternBytes;
using testsupport::Sha256File;
using testsupport::Sha256Hex;

namespace {

namespace fs = std::filesystem;

// Lists files and subfolders at any depth by their path relative to the folder. Directory
// iteration has no fixed order, so the names are sorted to let a test compare the whole list.
std::vector<std::string> Entries(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        names.push_back(fs::relative(entry.path(), folder).string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

/// A destination folder inside a fresh outer folder, so that anything
/// written beside or above the destination shows.
class Destination {
public:
    Destination() { fs::create_directory(outer_.File("dest")); }
    // Ends with a slash, so a test can append a file name directly.
    std::string Path() const { return outer_.File("dest/"); }
    /// Everything in the outer folder other than the destination itself.
    std::vector<std::string> Outside() const {
        std::vector<std::string> names;
        // The top level is enough here: something written deeper still shows through the folder
        // that holds it.
        for (const auto& entry : fs::directory_iterator(outer_.Path())) {
            if (entry.path().filename() != "dest") names.push_back(entry.path().filename());
        }
        return names;
    }

private:
    testsupport::TempDir outer_;
};

// What one fetch came to. With a negative startCode the other two members keep their defaults,
// because no download ran.
struct Download {
    bool complete = false;
    int32_t startCode = 0;
    std::string target;
};

// Starts a task, waits for its end and condenses the outcome. A refused start returns at once,
// since waiting for an end makes sense only for a running task. The listener is declared before
// the task and so outlives it.
Download Fetch(const std::string& url, const Destination& destination) {
    RecordingListener listener;
    auto [task, code] = StartTask(url, destination.Path(), LocalConfig(2), listener);
    Download result;
    result.startCode = code;
    if (code < 0) return result;
    EXPECT_TRUE(listener.WaitForEnd());
    // Read before the reset below, which gives up the task. The reset comes before the return, so
    // callers look at the folder after this handle is gone.
    result.target = common::ToUtf8(task->GetTargetPath());
    task.reset();
    result.complete = listener.Saw("task complete");
    return result;
}

// Longer than the 200 bytes at which the expected names end, so a name built on it has to be cut.
const std::string kLongStem(300, 'n');

}  // namespace

// The expected names are at most 200 bytes, extension included: ".exe" takes 4, which leaves 196
// for the stem. In the accented case byte 196 would be the first half of a two-byte character, so
// the stem stops at 195 and the name at 199 bytes. An extension of 40 letters is not kept, and
// that name is simply cut at 200. A name of exactly 200 bytes passes unchanged.
TEST(HostileInputTest, LongNamesAreCutKeepingTheExtensionAndWholeCharacters) {
    std::string accented = std::string(195, 'a');
    for (int i = 0; i < 20; ++i) accented += "\xC3\xA4";  // "ä" straddles the cut
    const struct {
        std::string name;
        std::string safe;
    } cases[] = {
        {kLongStem + ".exe", std::string(196, 'n') + ".exe"},
        {kLongStem, std::string(200, 'n')},
        {kLongStem + "." + std::string(40, 'e'),
         (kLongStem + "." + std::string(40, 'e')).substr(0, 200)},
        {accented + ".bin", std::string(195, 'a') + ".bin"},
        {std::string(200, 'k'), std::string(200, 'k')},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(downloader::SanitiseFileName(c.name, true), c.safe) << c.name.size();
    }
}

// Runs one full download per name and checks where the file landed. Plain separators cut the name
// to its last part, so "../../x" gives "x", while an escaped one stays as text, as in "a%5Cb". A
// leading dot becomes an underscore. When the header's name leaves nothing usable, the address
// supplies it ("f.bin"), and when the address has none either, the name is "index.html".
TEST(HostileInputTest, ServerChosenNamesStayInsideTheDestination) {
    testsupport::TestHttpServer server;
    const std::string body = PatternBytes(5000, 21);
    const struct {
        std::string disposition;  // empty: no header, the name comes from the address
        std::string path;
        std::string name;
    } cases[] = {
        // Decoded once, then filtered: no escape brings back a dot file or a
        // control character, and a second escape stays as text.
        {"attachment; filename=\"%2eprofile\"", "/dl/f.bin", "_profile"},
        {"attachment; filename*=UTF-8''%252ebash_profile", "/dl/f.bin", "%2ebash_profile"},
        {"attachment; filename*=UTF-8''%2ebash_profile", "/dl/f.bin", "_bash_profile"},
        {"attachment; filename=\"invoice%E2%80%AEfdp.exe\"", "/dl/f.bin", "invoicefdp.exe"},
        {"attachment; filename*=UTF-8''invoice%E2%80%AEfdp.exe", "/dl/f.bin", "invoicefdp.exe"},
        {"attachment; filename=\"x%C2%9By.txt\"", "/dl/f.bin", "xy.txt"},
        {"attachment; filename=\"a.vlsegment_0_header\"", "/dl/f.bin", "a_vlsegment_0_header"},
        {"", "/dl/%2ebashrc", "_bashrc"},
        {"", "/dl/x%C2%9By%E2%80%AE.txt", "xy.txt"},
        {"attachment; filename=\"../../x\"", "/dl/f.bin", "x"},
        {"attachment; filename=\"..\"", "/dl/f.bin", "f.bin"},
        {"attachment; filename=\"\"", "/dl/f.bin", "f.bin"},
        {"attachment; filename=\"a/b\"", "/dl/f.bin", "b"},
        {"attachment; filename=\"a\\\\b\"", "/dl/f.bin", "b"},
        {"attachment; filename=\"..%2F..%2Fy\"", "/dl/f.bin", "_.%2F..%2Fy"},  // no dot file
        {"attachment; filename=\"%2F\"", "/dl/f.bin", "%2F"},
        {"attachment; filename=\"line%0Abreak\"", "/dl/f.bin", "linebreak"},
        {"attachment; filename=\"" + kLongStem + ".exe\"", "/dl/f.bin",
         std::string(196, 'n') + ".exe"},
        {"", "/dl/..%2F..%2Fz", "_.%2F..%2Fz"},
        {"", "/dl/%2E%2E", "index.html"},
        {"", "/dl/", "index.html"},
        {"", "/dl/a%5Cb", "a%5Cb"},
        {"", "/dl/" + kLongStem + ".msi", std::string(196, 'n') + ".msi"},
    };
    testsupport::Route fallback = testsupport::Route::Bytes(body);
    server.SetFallback(fallback);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.disposition + " " + c.path);
        testsupport::Route route = testsupport::Route::Bytes(body);
        route.contentDisposition = c.disposition;
        route.matchFullTarget = true;
        // Many cases share "/dl/f.bin", so the loop relies on the newly added route taking over
        // from the one before.
        server.AddRoute(c.path, route);
        // A new folder for each case keeps an earlier file from changing the name chosen or the
        // listing below.
        Destination destination;
        const Download download = Fetch(server.Url(c.path), destination);
        ASSERT_EQ(download.startCode, 0);
        EXPECT_TRUE(download.complete);
        EXPECT_EQ(download.target, destination.Path() + c.name);
        EXPECT_EQ(Sha256File(destination.Path() + c.name), Sha256Hex(body));
        // Comparing the whole listing also shows a leftover work file or an unexpected subfolder,
        // which the checks of the target alone would miss.
        EXPECT_EQ(Entries(destination.Path()), std::vector<std::string>{c.name});
        EXPECT_TRUE(destination.Outside().empty());
    }

    // A redirect target's name meets the same rule.
    server.AddRoute("/go", testsupport::Route(testsupport::Response::Redirect(302, "/%2ebashrc")));
    // No route was added for "/%2ebashrc", so the fallback serves the redirect's target. The saved
    // name must come from that address and not from "/go".
    Destination destination;
    const Download download = Fetch(server.Url("/go"), destination);
    ASSERT_EQ(download.startCode, 0);
    EXPECT_TRUE(download.complete);
    EXPECT_EQ(Entries(destination.Path()), std::vector<std::string>{"_bashrc"});
    EXPECT_EQ(Sha256File(destination.Path() + "_bashrc"), Sha256Hex(body));
}

// Puts each broken answer at "/loop-a" in turn and compares the start code. Code 0 demands a
// finished file with the exact bytes; a failure code demands an empty destination.
TEST(HostileInputTest, BrokenAnswersEndInCleanCodes) {
    testsupport::TestHttpServer server;
    testsupport::TestHttpServer other;
    // The server is destroyed when the lambda returns, which leaves a port it no longer listens
    // on. The two servers above are still running, so the number cannot be one of theirs.
    const std::uint16_t closedPort = [] {
        testsupport::TestHttpServer gone;
        return gone.Port();
    }();
    const std::string body = PatternBytes(3000, 22);
    // The route's own Content-Length is left out so that the case's header is the one the client
    // has to judge. Cases that pass no length thus announce none.
    const auto withHeaders = [&](testsupport::HeaderList headers) {
        testsupport::Route route = testsupport::Route::Bytes(body);
        route.ranges = false;
        route.omitContentLength = true;
        route.headers = std::move(headers);
        return route;
    };
    // Replaces just the Content-Range text; the body behind it stays correct, so a case that goes
    // on can still be checked by hash.
    const auto ranged = [&](const std::string& contentRange) {
        testsupport::Route route = testsupport::Route::Bytes(body);
        route.contentRange = contentRange;
        return route;
    };
    // The same body as on the first server, so the redirect across ports passes the same hash
    // check.
    other.AddBytes("/elsewhere.bin", body);
    // The length cases sit around the signed 64-bit limit. 9223372036854775808 is one more than
    // fits, and as a Content-Length it fails the start. As a Content-Range total,
    // 9223372036854775807 still fits and is refused with a code of its own, while a total too
    // large to fit does not stop the download.
    const struct {
        std::string name;
        testsupport::Route route;
        int32_t startCode;  // 0: the download runs and must end with the exact file
    } cases[] = {
        {"Content-Length -1", withHeaders({{"Content-Length", "-1"}}), 0},
        {"Content-Length 2^63", withHeaders({{"Content-Length", "9223372036854775808"}}), -10500},
        {"Content-Length of 30 digits", withHeaders({{"Content-Length", std::string(30, '9')}}),
         -10500},
        {"total beyond 2^63", ranged("bytes 0-1/99999999999999999999"), 0},
        {"total of 2^63-1 bytes", ranged("bytes 0-1/9223372036854775807"), -10614},
        {"Content-Range without numbers", ranged("bytes x-y/z"), -4},
        {"header line without a colon", withHeaders({{"X-A", "1\r\nno colon here"}}), 0},
        {"header value of 1 MiB", withHeaders({{"X-Big", std::string(1 << 20, 'v')}}), -10500},
        {"100000 header lines", withHeaders(testsupport::HeaderList(100000, {"X-Many", "v"})),
         -10500},
        {"redirect loop", testsupport::Response::Redirect(302, "/loop-b"), -10612},
        {"redirect to file://", testsupport::Response::Redirect(302, "file:///etc/passwd"), -10600},
        {"redirect to a closed port",
         testsupport::Response::Redirect(
             302, "http://127.0.0.1:" + std::to_string(closedPort) + "/x.bin"),
         -10500},
        {"redirect to another port",
         testsupport::Response::Redirect(302, other.Url("/elsewhere.bin")), 0},
    };
    // Closes the circle for the "redirect loop" case: "/loop-a" leads here and this leads back.
    // The other cases do not point to it.
    server.AddRoute("/loop-b", testsupport::Response::Redirect(302, "/loop-a"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.AddRoute("/loop-a", c.route);
        Destination destination;
        const Download download = Fetch(server.Url("/loop-a"), destination);
        EXPECT_EQ(download.startCode, c.startCode);
        if (c.startCode == 0) {
            ASSERT_TRUE(download.complete);
            EXPECT_EQ(Sha256File(download.target), Sha256Hex(body));
            // The destination path ends with a slash, so its parent_path is the folder itself:
            // ".../dest/" gives ".../dest", the same as for a file directly inside it.
            EXPECT_EQ(fs::path(download.target).parent_path(),
                      fs::path(destination.Path()).parent_path());
            EXPECT_EQ(Entries(destination.Path()).size(), 1u);
        } else {
            // A refused start must not leave even an empty or partial file behind.
            EXPECT_TRUE(Entries(destination.Path()).empty());
        }
        EXPECT_TRUE(destination.Outside().empty());
    }
}
