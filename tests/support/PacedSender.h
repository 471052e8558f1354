// Sends a body over a socket the way a test asks for: at a set rate, with a
// pause or stall after some bytes, or cut off after some bytes.
#pragma once

#include <Poco/Net/StreamSocket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "tests/support/HttpRoute.h"
#include "tests/support/StopSignal.h"

namespace testsupport {

/// How the bytes of one body go out.
struct Pacing {
    std::uint64_t rateLimit = 0;             ///< bytes per second; 0 is unlimited
    std::optional<Pause> pause;              ///< wait after some bytes
    std::optional<std::uint64_t> dropAfter;  ///< stop for good after this many bytes
    bool chunked = false;                    ///< frame every piece as an HTTP chunk
};

/// Writes one body's bytes to a socket under a Pacing. Only body bytes count
/// towards the pause, the drop and the rate, never headers or chunk framing.
class PacedSender {
public:
    PacedSender(Poco::Net::StreamSocket& socket, const StopSignal& stopping, Pacing pacing);

    /// Sends the bytes; false when the body must end here (dropped, stopped,
    /// or the peer went away during a stall).
    bool Send(const char* data, std::size_t size);
    /// Sends bytes that are not part of the body (headers); false when the
    /// server is stopping or the peer went away.
    bool SendRaw(const char* data, std::size_t size);
    /// Ends a chunked body with its last chunk; does nothing otherwise.
    bool Finish();
    /// True once the drop point was reached.
    bool Dropped() const { return dropped_; }

private:
    bool SendPiece(const char* data, std::size_t size);
    bool SendChunk(const char* data, std::size_t size);
    std::uint64_t PieceLimit() const;
    bool Throttle();
    bool PeerClosed() const;
    bool Hold(std::chrono::milliseconds duration);

    Poco::Net::StreamSocket& socket_;
    const StopSignal& stopping_;
    Pacing pacing_;
    std::uint64_t sent_ = 0;
    std::uint64_t rateBase_ = 0;  // bytes sent when the rate last started
    bool paused_ = false;
    bool dropped_ = false;
    std::chrono::steady_clock::time_point start_;
};

/// Where a body's bytes come from: memory or a file read piece by piece.
class BodySource {
public:
    /// Bytes in memory (not copied: they must outlive the source).
    static BodySource Bytes(const std::string& bytes);
    /// A file on disk; Size() is nullopt when it cannot be opened.
    static BodySource File(const std::string& path);

    /// The total size, or nullopt for a file that cannot be read.
    std::optional<std::uint64_t> Size() const { return size_; }
    /// Sends `length` bytes from `offset` through the sender; false when the
    /// sender ended the body or the file failed.
    bool SendRange(PacedSender& sender, std::uint64_t offset, std::uint64_t length) const;

private:
    const std::string* bytes_ = nullptr;
    std::string path_;
    std::optional<std::uint64_t> size_;
};

}  // namespace testsupport
