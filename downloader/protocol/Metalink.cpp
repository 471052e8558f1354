/*
 * Turns Metalink text into a list of files or one error text. ReadMetalink bounds the size and
 * runs a SAX parser, which calls the handler for each tag and run of text. The handler counts its
 * depth to tell a file's own children from piece hashes, holds attributes from a start tag until
 * the end tag completes the text, and fills the newest entry of `files_`. Faults are recorded, not
 * thrown, and Take delivers the outcome once parsing is over.
 */
#include "downloader/protocol/Metalink.h"

#include <Poco/Exception.h>
#include <Poco/SAX/Attributes.h>
#include <Poco/SAX/DefaultHandler.h>
#include <Poco/SAX/LexicalHandler.h>
#include <Poco/SAX/SAXParser.h>
#include <Poco/String.h>

#include <algorithm>
#include <cctype>
#include <charconv>

#include "common/Text.h"
#include "downloader/protocol/AddressText.h"
#include "downloader/protocol/ServerChosenName.h"

namespace downloader {
namespace {

using Poco::XML::XMLChar;
using Poco::XML::XMLString;

const XMLString kNamespace = "urn:ietf:params:xml:ns:metalink";

std::string Trimmed(const std::string& text) { return Poco::trim(text); }

bool IsHex(const std::string& text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isxdigit(c); });
}

// The whole text must be a number from 0 up that fits 64 bits: "12x", "-1", "+5" and an empty text
// all give none. White space is not skipped either, so callers trim first.
std::optional<int64_t> ParseCount(const std::string& text) {
    int64_t value = 0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    if (error != std::errc() || stop != end || value < 0) return std::nullopt;
    return value;
}

/// Why `name` cannot be a download's name, or empty when it can as it stands.
std::string NameFault(const std::wstring& name) {
    if (name.empty()) return "it is empty";
    if (!IsUsableFileName(name)) return "it names a folder";
    // The filter serves as a test here: a name it would alter is refused, not repaired. ".profile"
    // would become "_profile", so it fails.
    if (SafeServerChosenName(name, NameEncoding::kDecoded) != name)
        return "it starts with a dot or holds control or bidirectional characters";
    return {};
}

/// Collects the files of a Metalink 4 document, element by element. The
/// first fault is kept and everything after it is ignored; the handler never
/// throws into the parser.
class CMetalinkHandler : public Poco::XML::DefaultHandler, public Poco::XML::LexicalHandler {
public:
    // Any fault discards all files, even those read completely before it. The files are moved out,
    // so call this once, after parsing.
    MetalinkReading Take() {
        if (error_.empty() && !rootSeen_) error_ = "not a Metalink 4 file";
        if (error_.empty() && files_.empty()) error_ = "the Metalink describes no file";
        if (!error_.empty()) return {{}, error_};
        for (auto& file : files_) {
            // Stability keeps the document's order among equals: priorities 2, none, 1, 1 become
            // 1, 1, 2, none, with the two 1s in their old order.
            std::stable_sort(file.addresses.begin(), file.addresses.end(),
                             [](const auto& a, const auto& b) { return a.priority < b.priority; });
        }
        return {std::move(files_), {}};
    }

    // The first fault wins, so a later parser error cannot hide the cause found earlier.
    void Fail(const std::string& error) {
        if (error_.empty()) error_ = error;
    }

    void startElement(const XMLString& uri, const XMLString& localName, const XMLString&,
                      const Poco::XML::Attributes& attributes) override {
        ++depth_;
        // Without this, a url would begin with the digits of the size read before it.
        text_.clear();
        if (!error_.empty()) return;
        if (depth_ == 1) {
            rootSeen_ = uri == kNamespace && localName == "metalink";
            if (!rootSeen_) Fail("not a Metalink 4 file");
            return;
        }
        if (uri != kNamespace) return;  // extensions of other namespaces
        if (depth_ == 2 && localName == "file") return StartFile(attributes);
        if (depth_ != 3 || files_.empty()) return;
        MetalinkFile& file = files_.back();
        if (localName == "url") {
            // Attributes come only with the start tag, so the priority and the hash type wait in
            // members for the end tag. A piece hash lies one level deeper and leaves `hashType_`
            // alone.
            priority_ = ReadPriority(attributes.getValue("", "priority"));
        } else if (localName == "hash") {
            hashType_ = Poco::toLower(Trimmed(attributes.getValue("", "type")));
        } else if (localName == "pieces") {
            const auto length = ParseCount(Trimmed(attributes.getValue("", "length")));
            // Zero is refused because a `pieceLength` of 0 means that the file has no piece
            // hashes.
            if (!length || *length == 0) return Fail("the Metalink's piece length cannot be read");
            file.pieceLength = *length;
            file.pieceHashType = Poco::toLower(Trimmed(attributes.getValue("", "type")));
        }
    }

    void endElement(const XMLString& uri, const XMLString& localName, const XMLString&) override {
        // Counted down before any early return, so the depth stays in step with the tags even
        // after a fault or in a foreign namespace.
        const int depth = depth_--;
        if (!error_.empty() || uri != kNamespace || files_.empty() || depth < 2) return;
        MetalinkFile& file = files_.back();
        if (depth == 2) {
            // Addresses can be judged only when the file closes, since other schemes are dropped
            // silently on the way.
            if (localName == "file" && file.addresses.empty())
                Fail("the Metalink gives no http, https or ftp address for " +
                     common::ToUtf8(file.name));
            return;
        }
        // Depth 4 is a hash within pieces within file within the root; a positive length shows
        // that a pieces tag was read.
        if (depth == 4 && localName == "hash" && file.pieceLength > 0) {
            const std::string hash = Poco::toLower(Trimmed(text_));
            if (!IsHex(hash)) return Fail("a piece hash of the Metalink is not hex");
            file.pieceHashes.push_back(hash);
            return;
        }
        if (depth != 3) return;
        if (localName == "size") {
            // A size element must hold a readable number, while a file without the element just
            // keeps an unknown size.
            file.size = ParseCount(Trimmed(text_));
            if (!file.size) Fail("the Metalink's size cannot be read: " + Trimmed(text_));
        } else if (localName == "hash") {
            AddHash(file, Poco::toLower(Trimmed(text_)));
        } else if (localName == "url") {
            const std::string url = Trimmed(text_);
            const std::string scheme = SchemeOf(url);
            if (scheme == "http" || scheme == "https" || scheme == "ftp")
                file.addresses.push_back({url, priority_});
        }
    }

    // The parser may deliver one element's text in several runs, so each is appended.
    void characters(const XMLChar text[], int start, int length) override {
        // Only the elements read keep their text: no other text grows.
        if (error_.empty() && depth_ >= 3) text_.append(text + start, static_cast<size_t>(length));
    }

    // A document type declaration is where entities are declared: Metalink
    // needs none, so none is read.
    void startDTD(const XMLString&, const XMLString&, const XMLString&) override {
        Fail("the Metalink has a document type declaration; Metalink needs none, so it is refused");
    }
    // The lexical interface requires these methods. CDATA content needs nothing here, as it
    // arrives through characters().
    void endDTD() override {}
    void startEntity(const XMLString&) override {}
    void endEntity(const XMLString&) override {}
    void startCDATA() override {}
    void endCDATA() override {}
    void comment(const XMLChar[], int, int) override {}

private:
    // A missing name attribute reads as empty and is refused. The check precedes the push, so no
    // entry exists with a refused name.
    void StartFile(const Poco::XML::Attributes& attributes) {
        const std::wstring name = common::FromUtf8(attributes.getValue("", "name"));
        if (const std::string fault = NameFault(name); !fault.empty())
            return Fail("the Metalink's file name \"" + common::ToUtf8(name) +
                        "\" is refused: " + fault);
        files_.push_back({});
        files_.back().name = name;
    }

    // A bad priority does not fail the Metalink: "0", "x" and "1000000" all count as none. The
    // upper bound also makes the cast fit.
    static int32_t ReadPriority(const std::string& text) {
        const auto priority = ParseCount(Trimmed(text));
        if (!priority || *priority < 1 || *priority >= kNoMetalinkPriority)
            return kNoMetalinkPriority;
        return static_cast<int32_t>(*priority);
    }

    // A hash without a type is skipped. SHA-256 needs 64 digits (256 bits at 4 per digit); other
    // types need only be hex. A repeated type replaces the earlier hash.
    void AddHash(MetalinkFile& file, const std::string& hash) {
        if (hashType_.empty()) return;
        if (!IsHex(hash) || (hashType_ == "sha-256" && hash.size() != 64))
            return Fail("the Metalink's " + hashType_ + " hash cannot be read");
        file.hashes[hashType_] = hash;
    }

    std::vector<MetalinkFile> files_;
    std::string error_;
    bool rootSeen_ = false;
    int depth_ = 0;
    std::string text_;
    std::string hashType_;
    int32_t priority_ = kNoMetalinkPriority;
};

}  // namespace

MetalinkReading ReadMetalink(std::string_view text) {
    if (text.size() > kMetalinkSizeLimit)
        return {{},
                "the Metalink is larger than " + std::to_string(kMetalinkSizeLimit >> 20) +
                    " MiB, so it is refused"};
    CMetalinkHandler handler;
    try {
        Poco::XML::SAXParser parser;
        // Needed for the handler to get namespace and local name apart, as its comparisons expect.
        parser.setFeature(Poco::XML::XMLReader::FEATURE_NAMESPACES, true);
        // Refusing a document type only records a fault while the parser runs on; these switches
        // keep it from loading external entities meanwhile.
        parser.setFeature(Poco::XML::XMLReader::FEATURE_EXTERNAL_GENERAL_ENTITIES, false);
        parser.setFeature(Poco::XML::XMLReader::FEATURE_EXTERNAL_PARAMETER_ENTITIES, false);
        parser.setContentHandler(&handler);
        // The property takes an untyped pointer, so the cast must select the LexicalHandler base,
        // whose address can differ from the handler's own.
        parser.setProperty(Poco::XML::XMLReader::PROPERTY_LEXICAL_HANDLER,
                           static_cast<Poco::XML::LexicalHandler*>(&handler));
        parser.parseMemoryNP(text.data(), text.size());
    } catch (const Poco::Exception& e) {
        handler.Fail("the Metalink is not well-formed XML: " + e.displayText());
    }
    return handler.Take();
}

// Parameters and case do not matter: "Application/Metalink4+XML; charset=utf-8" matches.
bool IsMetalinkMediaType(const std::string& mediaType) {
    const std::string type = Poco::toLower(Trimmed(mediaType.substr(0, mediaType.find(';'))));
    return type == "application/metalink4+xml";
}

}  // namespace downloader
