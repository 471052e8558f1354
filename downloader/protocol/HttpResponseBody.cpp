/*
 * Presents a response body as an input stream that ends where the framing says it does.
 * CResponseBody is the stream; its CBuffer fetches bytes from the source when a reader runs dry,
 * strips any chunk framing and counts what it delivers. A reader sees the same end of stream after
 * a complete body and a cut one, so IsWhole has to be asked afterwards. ReadToFramedEnd answers a
 * different question: whether the connection now stands just behind the body, as it must before
 * another answer can be read from it.
 */
#include "downloader/protocol/HttpResponseBody.h"

#include <Poco/BufferedStreamBuf.h>

#include <algorithm>
#include <string>

namespace downloader {
namespace {

constexpr int kEndOfStream = std::char_traits<char>::eof();
// Enough hexadecimal digits for any chunk a 63-bit count can hold.
constexpr std::size_t kMaxChunkSizeDigits = 15;
constexpr std::streamsize kBodyBufferSize = 65536;

// Gives -1 for the end of the stream too, so the loop over a chunk size's digits stops there
// without a test of its own.
int HexValue(int ch) {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;
}

}  // namespace

/// Reads a response body through its source, chunk-decoded, up to its length
/// or until the source ends, and remembers whether it reached its announced end.
class CResponseBody::CBuffer : public Poco::BasicBufferedStreamBuf<char, std::char_traits<char>> {
public:
    // The source is kept by reference and must outlive this buffer.
    CBuffer(IBodySource& source, Framing framing, int64_t announced)
        : BasicBufferedStreamBuf(kBodyBufferSize, std::ios::in),
          source_(source),
          framing_(framing),
          announced_(announced) {}

    bool IsWhole() const {
        switch (framing_) {
            case Framing::kEmpty:
                return true;
            case Framing::kRefused:
                return false;
            case Framing::kChunked:
                return lastChunkSeen_ && !broken_;
            case Framing::kUntilClose:
                // Without an announced length the close is the only end there is, so whatever
                // arrived counts as whole.
                return announced_ < 0 || delivered_ >= announced_;
            case Framing::kLength:
                return delivered_ >= announced_;
        }
        return false;
    }

    bool ReadToFramedEnd() {
        // `delivered_` counts bytes fetched into the buffer, which can be ahead of the reader;
        // decoded bytes still waiting mean the body was not read to its end.
        if (in_avail() > 0) return false;
        switch (framing_) {
            case Framing::kEmpty:
                return true;
            case Framing::kLength:
                return delivered_ == announced_;
            case Framing::kChunked:
                // Only the framing may be left: a chunk of data is bytes unread.
                if (!lastChunkSeen_ && !broken_ && chunkLeft_ == 0 && sgetc() != kEndOfStream) {
                    return false;
                }
                return lastChunkSeen_ && !broken_;
            case Framing::kUntilClose:
            // Only the close ends such a body, so no further answer can follow on the connection.
            case Framing::kRefused:
                return false;
        }
        return false;
    }

protected:
    int readFromDevice(char* buffer, std::streamsize length) override {
        int n = 0;
        switch (framing_) {
            case Framing::kEmpty:
            case Framing::kRefused:
                return 0;
            case Framing::kUntilClose:
                n = source_.ReadBody(buffer, length);
                break;
            case Framing::kLength:
                // Never past the body: what follows is the next answer's.
                if (delivered_ >= announced_) return 0;
                n = source_.ReadBody(buffer, std::min<int64_t>(length, announced_ - delivered_));
                break;
            case Framing::kChunked:
                n = ReadChunked(buffer, length);
                break;
        }
        if (n > 0) delivered_ += n;
        // The base class takes 0 as the end of the stream; a negative result from the source is
        // reported the same way.
        return n > 0 ? n : 0;
    }

private:
    // How reading a framing line went: its end was found, the connection ended first, or other
    // bytes stood there.
    enum class Line { kEnded, kCut, kBroken };

    int ReadChunked(char* buffer, std::streamsize length) {
        if (lastChunkSeen_ || broken_) return 0;
        if (chunkLeft_ == 0) {
            // The first chunk has no data before it, so no line end is due. In
            // "4\r\nWiki\r\n0\r\n\r\n" the second call reads the line end after "Wiki", then size
            // 0, then the empty line that closes the trailer.
            if (chunksRead_ > 0 && !Expect(LineEnd())) return 0;  // after a chunk's data
            if (!Expect(ReadChunkSize())) return 0;
            ++chunksRead_;
            if (chunkLeft_ == 0) {
                lastChunkSeen_ = SkipTrailer();
                return 0;
            }
        }
        // Limited to the current chunk, so its data never runs into the next size line; a short
        // read leaves the rest in `chunkLeft_` for the next call.
        const int n = source_.ReadBody(buffer, std::min<std::streamsize>(length, chunkLeft_));
        if (n > 0) chunkLeft_ -= n;
        return n;
    }

    bool Expect(Line line) {
        // `broken_` stays set once framing is malformed, and nothing more is decoded. A cut does
        // not set it; the body then fails to be whole because the last chunk was not seen.
        broken_ = broken_ || line == Line::kBroken;
        return line == Line::kEnded;
    }

    // "\r\n" or a bare "\n" from the next byte on.
    Line LineEnd() { return LineEndAfter(source_.GetBodyByte()); }

    Line LineEndAfter(int ch) {
        if (ch == '\r') ch = source_.GetBodyByte();
        if (ch == '\n') return Line::kEnded;
        return ch == kEndOfStream ? Line::kCut : Line::kBroken;
    }

    // "SIZE[ ][;extensions]" and its line end.
    Line ReadChunkSize() {
        int ch = source_.GetBodyByte();
        std::size_t digits = 0;
        int64_t size = 0;
        for (int value; (value = HexValue(ch)) >= 0; ch = source_.GetBodyByte()) {
            // Fifteen digits are 60 bits, so `size` cannot overflow. Leading zeros count as digits
            // too.
            if (++digits > kMaxChunkSizeDigits) return Line::kBroken;
            // "1A" gives 1, then 1 * 16 + 10 = 26.
            size = size * 16 + value;
        }
        if (ch == kEndOfStream) return Line::kCut;
        // Without this test a line with no digits would read as size 0 and pass for the last
        // chunk, making a damaged body look whole.
        if (digits == 0) return Line::kBroken;
        while (ch == ' ' || ch == '\t') ch = source_.GetBodyByte();
        if (ch == ';') {
            while (ch != '\r' && ch != '\n' && ch != kEndOfStream) ch = source_.GetBodyByte();
        }
        chunkLeft_ = size;
        return LineEndAfter(ch);
    }

    // The trailer lines after the last chunk, up to the empty line; false
    // when the connection ended first.
    bool SkipTrailer() {
        for (;;) {
            int ch = source_.GetBodyByte();
            // `ch` is passed by value and keeps the line's first byte. kBroken here only means
            // that the line is not empty; it is skipped up to its "\n" and `broken_` stays
            // untouched.
            const Line empty = LineEndAfter(ch);
            if (empty == Line::kEnded) return true;
            if (empty == Line::kCut) return false;
            while (ch != '\n') {
                if (ch == kEndOfStream) return false;
                ch = source_.GetBodyByte();
            }
        }
    }

    IBodySource& source_;
    const Framing framing_;
    const int64_t announced_;  // "Content-Length", -1 when none
    int64_t delivered_ = 0;
    // Data bytes of the current chunk still to be read; 0 means that a size line comes next.
    int64_t chunkLeft_ = 0;
    int64_t chunksRead_ = 0;
    bool lastChunkSeen_ = false;
    bool broken_ = false;
};

CResponseBody::CResponseBody(IBodySource& source, Framing framing, int64_t announced)
    : std::istream(nullptr), buffer_(std::make_unique<CBuffer>(source, framing, announced)) {
    // The base is built before `buffer_` exists and so starts with a null buffer, which sets
    // badbit; this call attaches the real one and clears the state.
    rdbuf(buffer_.get());
}

// Defined here, where CBuffer is complete, because destroying `buffer_` needs the full type.
CResponseBody::~CResponseBody() = default;

bool CResponseBody::IsWhole() const { return buffer_->IsWhole(); }

bool CResponseBody::ReadToFramedEnd() { return buffer_->ReadToFramedEnd(); }

}  // namespace downloader
