// The body of an HTTP answer as a stream: chunk-decoded, cut at its length or
// read until the server closes, with a record of whether it reached the end
// its framing announced.
#pragma once

#include <cstdint>
#include <istream>
#include <memory>

namespace downloader {

/// Where a response body's bytes come from: a session's buffered reads of
/// its socket (plain or TLS), or any other byte source.
class IBodySource {
public:
    /// Up to `length` bytes into `buffer`; 0 at the end of the connection.
    virtual int ReadBody(char* buffer, std::streamsize length) = 0;
    /// One byte, or the end-of-file value at the end of the connection.
    virtual int GetBodyByte() = 0;

protected:
    ~IBodySource() = default;
};

/// A response body, read until the server closes the connection, cut at its
/// "Content-Length" or chunk-decoded, that remembers whether it reached the
/// end the server announced. Chunk framing is strict: a size line of
/// hexadecimal digits (with optional extensions), the data, then CRLF (or a
/// bare LF); anything else breaks the body, which then ends and is not whole.
class CResponseBody : public std::istream {
public:
    /// kLength: exactly the announced bytes, so that the connection can carry
    /// the next answer. kRefused: a body the reader cannot decode; it reads as
    /// empty and is never whole.
    enum class Framing { kEmpty, kUntilClose, kLength, kChunked, kRefused };

    /// `announced` is the "Content-Length", -1 when there is none.
    CResponseBody(IBodySource& source, Framing framing, int64_t announced);
    ~CResponseBody() override;

    /// False when the body ended before its announced end: a chunked body
    /// without its last chunk or with broken framing, or fewer bytes than its
    /// "Content-Length". True for a body that runs until the server closes.
    bool IsWhole() const;

    /// Whether the body was read exactly to its framed end, with none of its
    /// bytes left in the stream's buffer: the connection may then carry the
    /// next answer. A chunked body whose data was all read has its last chunk
    /// and trailer read here first. Always false for a body that runs until
    /// the server closes.
    bool ReadToFramedEnd();

private:
    class CBuffer;
    std::unique_ptr<CBuffer> buffer_;
};

}  // namespace downloader
