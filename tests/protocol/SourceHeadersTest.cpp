// "Link: rel=duplicate", "Digest" and "Repr-Digest" values as servers send them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "downloader/protocol/SourceHeaders.h"

namespace downloader {
namespace {

// sha-256 of "hello".
const std::string kHelloHex = "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";
const std::string kHelloBase64 = "LPJNul+wow4m6DsqxbninhsWHlwfp0JecwQzYpOLmCQ=";

TEST(SourceHeadersTest, DuplicateLinks) {
    const std::string base = "http://origin.example/pub/file.iso";
    struct Case {
        std::string links;
        std::vector<std::string> urls;  // in the order expected
    };
    const Case cases[] = {
        {"<http://a.example/file.iso>; rel=duplicate", {"http://a.example/file.iso"}},
        {"<http://b.example/f>; rel=duplicate; pri=2, <ftp://a.example/f>; rel=\"duplicate\"; "
         "pri=1",
         {"ftp://a.example/f", "http://b.example/f"}},
        // No priority comes last; equal priorities keep their order.
        {"<http://c.example/f>; rel=duplicate, <http://a.example/f>; rel=duplicate; pri=5, "
         "<http://b.example/f>; rel=duplicate; pri=5",
         {"http://a.example/f", "http://b.example/f", "http://c.example/f"}},
        // Relative targets resolve against the address; other relations and
        // protocols are not sources.
        {"</mirror/file.iso>; rel=duplicate; geo=de, <http://x.example/m.meta4>; rel=describedby; "
         "type=\"application/metalink4+xml\", <rsync://r.example/f>; rel=duplicate",
         {"http://origin.example/mirror/file.iso"}},
        {"<http://a.example/f>; rel=\"alternate duplicate\"; pri=abc", {"http://a.example/f"}},
        // A quoted comma or semicolon does not end the link.
        {"<http://a.example/f>; title=\"a, b; c\"; rel=duplicate", {"http://a.example/f"}},
        // Broken pieces are skipped, what follows them is read.
        {"garbage, <http://a.example/f>; rel=duplicate, <http://b.example/f",
         {"http://a.example/f"}},
        {"", {}},
        {"<http://a.example/f>", {}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> urls;
        for (const auto& address : DuplicateLinks(c.links, base)) urls.push_back(address.url);
        EXPECT_EQ(urls, c.urls) << c.links;
    }
}

TEST(SourceHeadersTest, AnnouncedSha256) {
    struct Case {
        std::string digest;
        std::string reprDigest;
        std::optional<std::string> hex;
    };
    const Case cases[] = {
        {"SHA-256=" + kHelloBase64, "", kHelloHex},
        {"md5=HUXZLQLMuI/KZ5KDcJPcOA==, sha-256=" + kHelloBase64, "", kHelloHex},
        {"", "sha-256=:" + kHelloBase64 + ":", kHelloHex},
        {"", "sha-512=:AAAA:, sha-256=:" + kHelloBase64 + ":;x=1", kHelloHex},
        // Repr-Digest wins over Digest.
        {"sha-256=AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", "sha-256=:" + kHelloBase64 + ":",
         kHelloHex},
        {"md5=HUXZLQLMuI/KZ5KDcJPcOA==", "", std::nullopt},
        {"sha-256=aGVsbG8=", "", std::nullopt},         // not 32 bytes
        {"", "sha-256=" + kHelloBase64, std::nullopt},  // not a byte sequence
        {"sha-256=!!!not base64!!!", "", std::nullopt},
        {"sha-256=", "", std::nullopt},
        {"", "", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(AnnouncedSha256(c.digest, c.reprDigest), c.hex)
            << c.digest << " | " << c.reprDigest;
}

}  // namespace
}  // namespace downloader
