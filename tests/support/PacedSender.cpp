/*
 * Pushes body bytes to a socket in pieces cut so that a pause or drop falls on its exact byte. A
 * BodySource feeds memory or file blocks to Send, which checks the drop, then the pause, sends one
 * piece and sleeps until the rate allows more. The counters run on across calls, so one sender
 * serves one body, and Finish belongs after its last byte. A raised stop signal makes sends and
 * waits return false.
 */
#include "tests/support/PacedSender.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

namespace testsupport {

namespace {

constexpr std::size_t kPieceSize = 64 * 1024;
// A stall checks this often whether the client gave up, so its thread ends
// with the client rather than at Stop().
constexpr std::chrono::milliseconds kPeerCheck{50};

}  // namespace

PacedSender::PacedSender(Poco::Net::StreamSocket& socket, const StopSignal& stopping, Pacing pacing)
    : socket_(socket),
      stopping_(stopping),
      pacing_(pacing),
      start_(std::chrono::steady_clock::now()) {}

bool PacedSender::Send(const char* data, std::size_t size) {
    while (size > 0) {
        // When drop and pause share an offset the drop wins, because it is tested first.
        if (pacing_.dropAfter && sent_ >= *pacing_.dropAfter) {
            dropped_ = true;
            return false;
        }
        if (pacing_.pause && !paused_ && sent_ >= pacing_.pause->afterBytes) {
            paused_ = true;
            if (!Hold(pacing_.pause->duration)) return false;
            if (pacing_.pause->rateAfter) pacing_.rateLimit = *pacing_.pause->rateAfter;
            // The rate starts afresh after a pause instead of bursting to catch up.
            start_ = std::chrono::steady_clock::now();
            rateBase_ = sent_;
        }
        const std::size_t piece = std::min<std::uint64_t>(size, PieceLimit());
        if (!SendChunk(data, piece)) return false;
        sent_ += piece;
        data += piece;
        size -= piece;
        if (!Throttle()) return false;
    }
    return true;
}

// The subtractions cannot wrap, since Send has returned or paused by the time sent_ reaches either
// mark. With 100 bytes sent and a drop at 150, at most 50 go out next, so the following pass stops
// exactly there.
std::uint64_t PacedSender::PieceLimit() const {
    std::uint64_t limit = kPieceSize;
    if (pacing_.dropAfter) limit = std::min(limit, *pacing_.dropAfter - sent_);
    if (pacing_.pause && !paused_) limit = std::min(limit, pacing_.pause->afterBytes - sent_);
    // Small pieces keep a limited rate smooth rather than bursty.
    if (pacing_.rateLimit > 0)
        limit = std::min<std::uint64_t>(limit, std::max<std::uint64_t>(1, pacing_.rateLimit / 20));
    return limit;
}

bool PacedSender::SendRaw(const char* data, std::size_t size) { return SendPiece(data, size); }

bool PacedSender::Finish() { return !pacing_.chunked || SendPiece("0\r\n\r\n", 5); }

bool PacedSender::SendChunk(const char* data, std::size_t size) {
    if (!pacing_.chunked) return SendPiece(data, size);
    char frame[32];
    // The size is written in hex: a 26-byte piece is framed as "1a". Send never passes an empty
    // piece, which would read as the last chunk.
    const int length = std::snprintf(frame, sizeof(frame), "%zx\r\n", size);
    return SendPiece(frame, static_cast<std::size_t>(length)) && SendPiece(data, size) &&
           SendPiece("\r\n", 2);
}

bool PacedSender::SendPiece(const char* data, std::size_t size) {
    while (size > 0) {
        if (stopping_.Raised()) return false;
        // On a plain socket, writing after the peer closed would otherwise raise SIGPIPE and could
        // kill the test process. A short write is continued by the loop.
        const int n = socket_.sendBytes(data, static_cast<int>(size), MSG_NOSIGNAL);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// The due time comes from all bytes since the rate began, so delays in single pieces do not add
// up. At 1000 bytes per second, 50 bytes are due 50 ms after start_.
bool PacedSender::Throttle() {
    if (pacing_.rateLimit == 0) return true;
    const auto due =
        start_ + std::chrono::microseconds((sent_ - rateBase_) * 1000000 / pacing_.rateLimit);
    const auto now = std::chrono::steady_clock::now();
    if (due <= now) return true;
    return stopping_.WaitFor(std::chrono::ceil<std::chrono::milliseconds>(due - now));
}

// Peeking leaves pending bytes for the next reader. A result of 0 means the peer ended its side,
// while EAGAIN only means it is quiet.
bool PacedSender::PeerClosed() const {
    char byte;
    const int n =
        static_cast<int>(::recv(socket_.impl()->sockfd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT));
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

bool PacedSender::Hold(std::chrono::milliseconds duration) {
    const bool forever = duration < std::chrono::milliseconds::zero();
    // A zero duration skips the loop and succeeds at once, which lets a pause merely change the
    // rate.
    const auto end = std::chrono::steady_clock::now() + duration;
    while (forever || std::chrono::steady_clock::now() < end) {
        auto slice = kPeerCheck;
        if (!forever)
            slice = std::min(slice, std::chrono::ceil<std::chrono::milliseconds>(
                                        end - std::chrono::steady_clock::now()));
        if (!stopping_.WaitFor(slice)) return false;
        if (PeerClosed()) return false;
    }
    return true;
}

BodySource BodySource::Bytes(const std::string& bytes) {
    BodySource source;
    source.bytes_ = &bytes;
    source.size_ = bytes.size();
    return source;
}

BodySource BodySource::File(const std::string& path) {
    BodySource source;
    source.path_ = path;
    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);
    if (!error) source.size_ = size;
    return source;
}

bool BodySource::SendRange(PacedSender& sender, std::uint64_t offset, std::uint64_t length) const {
    if (bytes_ != nullptr) {
        // Memory clips a range that overruns the end and can still succeed: offset 8, length 5 of
        // 10 bytes sends 2. A file that runs short returns false after sending what it had.
        if (offset >= bytes_->size()) return length == 0;
        length = std::min<std::uint64_t>(length, bytes_->size() - offset);
        return sender.Send(bytes_->data() + offset, length);
    }
    std::ifstream in(path_, std::ios::binary);
    if (!in || !in.seekg(static_cast<std::streamoff>(offset))) return false;
    std::vector<char> buffer(kPieceSize);
    while (length > 0) {
        const auto want = static_cast<std::streamsize>(std::min<std::uint64_t>(length, kPieceSize));
        in.read(buffer.data(), want);
        const auto got = in.gcount();
        if (got <= 0) return false;
        if (!sender.Send(buffer.data(), static_cast<std::size_t>(got))) return false;
        length -= static_cast<std::uint64_t>(got);
    }
    return true;
}

}  // namespace testsupport
