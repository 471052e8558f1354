// The Metalink reader on good files and on files it must refuse.
#include <gtest/gtest.h>

#include <string>

#include "downloader/protocol/Metalink.h"

namespace downloader {
namespace {

// Only the length is used below: 64 hex digits, as many as a SHA-256 hash needs.
const std::string kSha256 = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

// Wraps the file elements in a Metalink 4 root. With an empty argument it gives a valid root that
// describes no file, which the "no file" case uses.
std::string Document(const std::string& files) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<metalink xmlns=\"urn:ietf:params:xml:ns:metalink\">\n" +
           files + "</metalink>\n";
}

// Name and body go in without escaping. That lets a case put a character reference such as &#9;
// into the name, but the body must be well-formed XML itself.
std::string File(const std::string& name, const std::string& body) {
    return "<file name=\"" + name + "\">" + body + "</file>\n";
}

// The input mixes forms the reader has to normalise: upper-case hash type and digits, blanks
// around a hash and an address, and addresses out of order.
TEST(MetalinkTest, ReadsNameSizeHashesPiecesAndAddressesByPriority) {
    const MetalinkReading reading = ReadMetalink(Document(File(
        "example.iso",
        "<size>1048576</size>"
        "<hash type=\"SHA-256\">" +
            std::string(kSha256.size(), 'A') +
            "</hash>"
            "<hash type=\"md5\"> d41d8cd98f00b204e9800998ecf8427e </hash>"
            "<pieces length=\"262144\" type=\"sha-1\"><hash>aa</hash><hash>BB</hash></pieces>"
            "<url priority=\"3\">http://c.example/example.iso</url>"
            "<url>ftp://d.example/example.iso</url>"
            "<url priority=\"1\" location=\"de\"> https://a.example/example.iso </url>"
            "<url priority=\"3\">http://e.example/example.iso</url>"
            "<url priority=\"2\">rsync://b.example/example.iso</url>"
            "<metaurl mediatype=\"torrent\" priority=\"1\">http://a.example/x.torrent</metaurl>"
            "<other:thing xmlns:other=\"urn:other\"><url>http://z.example/</url></other:thing>")));
    // Fatal checks, because files[0] below needs at least one entry. Comparing the error with the
    // empty string also prints it when reading fails.
    ASSERT_EQ(reading.error, "");
    ASSERT_EQ(reading.files.size(), 1u);
    const MetalinkFile& file = reading.files[0];
    EXPECT_EQ(file.name, L"example.iso");
    EXPECT_EQ(file.size, 1048576);
    // The type "SHA-256" becomes a lower-case key, and the row of 'A' digits comes back as 'a'.
    EXPECT_EQ(file.hashes.at("sha-256"), std::string(kSha256.size(), 'a'));
    EXPECT_EQ(file.hashes.at("md5"), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(file.pieceLength, 262144);
    EXPECT_EQ(file.pieceHashType, "sha-1");
    // Piece hashes keep the order of the document, which ties each one to its piece, and are
    // lower-cased like the file hashes: "BB" becomes "bb".
    EXPECT_EQ(file.pieceHashes, (std::vector<std::string>{"aa", "bb"}));
    // Most preferred first, equal priorities in the file's order, no priority
    // last, unknown protocols and other namespaces' elements dropped.
    ASSERT_EQ(file.addresses.size(), 4u);
    // Of the five url elements in the Metalink namespace, rsync is dropped and four stay: a with
    // priority 1, c and e with 3 in document order, then d with none. The metaurl adds no address.
    EXPECT_EQ(file.addresses[0].url, "https://a.example/example.iso");
    EXPECT_EQ(file.addresses[1].url, "http://c.example/example.iso");
    EXPECT_EQ(file.addresses[2].url, "http://e.example/example.iso");
    EXPECT_EQ(file.addresses[3].url, "ftp://d.example/example.iso");
    EXPECT_EQ(file.addresses[3].priority, kNoMetalinkPriority);
}

TEST(MetalinkTest, SeveralFilesAndAFileWithoutSize) {
    const MetalinkReading reading =
        ReadMetalink(Document(File("a.bin", "<url>http://h/a.bin</url>") +
                              File("b.bin", "<size>7</size><url>http://h/b.bin</url>")));
    ASSERT_EQ(reading.error, "");
    ASSERT_EQ(reading.files.size(), 2u);
    EXPECT_EQ(reading.files[0].name, L"a.bin");
    // A missing size is no error: the file is still read, and its size tests as false.
    EXPECT_FALSE(reading.files[0].size);
    EXPECT_TRUE(reading.files[0].hashes.empty());
    EXPECT_EQ(reading.files[1].name, L"b.bin");
    EXPECT_EQ(reading.files[1].size, 7);
}

// Each case has a single fault, and the test expects an error that names it and no files at all.
TEST(MetalinkTest, RefusesWhatItCannotTrust) {
    const std::string url = "<url>http://h/f</url>";
    struct Case {
        const char* what;
        std::string text;
        const char* error;  // a part of the error
    };
    // The three cases with a document type are written out in full, because Document() has no
    // place for one before the root. In "too large" the comment alone holds as many blanks as the
    // limit, so the rest of the document pushes it over. The tab in "control" is a character
    // reference since XML would turn a literal tab in an attribute into a space. The bytes in
    // "bidi" are U+202E, the right-to-left override.
    const Case cases[] = {
        {"internal entity",
         "<?xml version=\"1.0\"?><!DOCTYPE metalink [<!ENTITY x \"f\">]>"
         "<metalink xmlns=\"urn:ietf:params:xml:ns:metalink\"><file name=\"&x;\">" +
             url + "</file></metalink>",
         "document type declaration"},
        {"external entity",
         "<?xml version=\"1.0\"?><!DOCTYPE metalink [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>"
         "<metalink xmlns=\"urn:ietf:params:xml:ns:metalink\"><file name=\"f\">"
         "<url>http://h/&x;</url></file></metalink>",
         "document type declaration"},
        {"plain doctype",
         "<!DOCTYPE metalink><metalink xmlns=\"urn:ietf:params:xml:ns:metalink\">"
         "<file name=\"f\">" +
             url + "</file></metalink>",
         "document type declaration"},
        {"too large",
         Document(File("f", url) + "<!--" + std::string(kMetalinkSizeLimit, ' ') + "-->"),
         "larger than 1 MiB"},
        {"not XML", "<metalink xmlns=\"urn:ietf:params:xml:ns:metalink\"><file name=\"f\">",
         "not well-formed"},
        {"Metalink 3",
         "<metalink version=\"3.0\" xmlns=\"http://www.metalinker.org/\"><files/></metalink>",
         "not a Metalink 4 file"},
        {"no file", Document(""), "describes no file"},
        {"folder", Document(File("dir/f", url)), "\"dir/f\" is refused: it names a folder"},
        {"parent", Document(File("..", url)), "it names a folder"},
        {"backslash", Document(File("..\\f", url)), "it names a folder"},
        {"dot file", Document(File(".bashrc", url)), "starts with a dot"},
        {"bidi", Document(File("gpj\xE2\x80\xAE.exe", url)), "bidirectional"},
        {"control", Document(File("a&#9;b", url)), "control"},
        {"no name", Document("<file>" + url + "</file>"), "it is empty"},
        {"bad size", Document(File("f", "<size>12x</size>" + url)), "size cannot be read"},
        {"short sha-256", Document(File("f", "<hash type=\"sha-256\">abc</hash>" + url)),
         "sha-256 hash cannot be read"},
        {"bad piece length",
         Document(File("f", "<pieces length=\"0\" type=\"sha-1\"><hash>aa</hash></pieces>" + url)),
         "piece length"},
        {"no usable address", Document(File("f", "<url>rsync://h/f</url>")),
         "no http, https or ftp address"},
    };
    for (const Case& c : cases) {
        const MetalinkReading reading = ReadMetalink(c.text);
        // If a document were accepted by mistake, its error would be empty, the search would find
        // nothing and the case would fail under its label.
        EXPECT_NE(reading.error.find(c.error), std::string::npos)
            << c.what << ": " << reading.error;
        // One bad entry refuses the whole document, so a caller gets no partly read list.
        EXPECT_TRUE(reading.files.empty()) << c.what;
    }
}

TEST(MetalinkTest, EntityExpansionBombIsRefusedWithoutExpanding) {
    std::string entities =
        "<!ENTITY a0 \"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\">";
    // Each level refers ten times to the one before: a1 stands for ten copies of a0, a2 for a
    // hundred, and so on up to a11. The text itself grows by only some fifty bytes a level and
    // stays far below the size limit, so that limit cannot be what refuses it.
    for (int level = 1; level < 12; ++level) {
        const std::string previous = "&a" + std::to_string(level - 1) + ";";
        std::string value;
        for (int i = 0; i < 10; ++i) value += previous;
        entities += "<!ENTITY a" + std::to_string(level) + " \"" + value + "\">";
    }
    const std::string bomb = "<?xml version=\"1.0\"?><!DOCTYPE metalink [" + entities +
                             "]><metalink xmlns=\"urn:ietf:params:xml:ns:metalink\">"
                             "<file name=\"f\"><url>http://h/&a11;</url></file></metalink>";
    // Expanded, &a11; would be 10^11 bytes: the run would not come back.
    const MetalinkReading reading = ReadMetalink(bomb);
    // The error has to name the declaration, which shows that the document was turned down for
    // having one and not for what its entities expand to.
    EXPECT_NE(reading.error.find("document type declaration"), std::string::npos) << reading.error;
    EXPECT_TRUE(reading.files.empty());
}

// Letter case, blanks in front and parameters after the semicolon do not matter. The older
// metalink+xml type is turned away, in line with the reader, which refuses Metalink 3 documents.
TEST(MetalinkTest, MediaType) {
    EXPECT_TRUE(IsMetalinkMediaType("application/metalink4+xml"));
    EXPECT_TRUE(IsMetalinkMediaType(" Application/Metalink4+XML; charset=utf-8"));
    EXPECT_FALSE(IsMetalinkMediaType("application/metalink+xml"));
    EXPECT_FALSE(IsMetalinkMediaType("application/xml"));
    EXPECT_FALSE(IsMetalinkMediaType(""));
}

}  // namespace
}  // namespace downloader
