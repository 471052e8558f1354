/*
 * Hands a retrieval's bytes to istream readers block by block and judges how the transfer ended.
 * Refills come from the data socket; at its close, or once the known length has arrived, the reply
 * on the control connection decides. The stream reads that reply itself, so the control connection
 * must outlive it and carry no other command meanwhile.
 */
#include "downloader/protocol/FtpDataStream.h"

#include <Poco/Exception.h>

#include <utility>

#include "common/Log.h"

namespace downloader {
namespace {

bool ConfirmsTransfer(int status) { return status / 100 == 2; }

}  // namespace

CFtpDataStream::CFtpDataStream(CFtpControlConnection& control, const Poco::Net::StreamSocket& data,
                               std::optional<int64_t> length, CFtpSocketWatch watch)
    : std::istream(nullptr), buffer_(control, data, length), watch_(std::move(watch)) {
    // The base class is built before buffer_ exists, so it starts with a null buffer; attaching
    // the real one here also clears the bad state that null set.
    rdbuf(&buffer_);
}

CFtpDataStream::~CFtpDataStream() {
    if (watch_.forget) watch_.forget();
    try {
        buffer_.Socket().close();
    } catch (const Poco::Exception&) {
        // Closing a connection that failed cannot fail any further.
    }
}

CFtpDataStream::Buffer::Buffer(CFtpControlConnection& control, const Poco::Net::StreamSocket& data,
                               std::optional<int64_t> length)
    : control_(control), socket_(data), length_(length) {}

CFtpDataStream::Buffer::int_type CFtpDataStream::Buffer::underflow() {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    if (ended_) return traits_type::eof();
    try {
        const int count = Receive(bytes_.data(), static_cast<int>(bytes_.size()));
        if (count == 0) {
            ended_ = true;
            ConfirmEnd(true);
            return traits_type::eof();
        }
        received_ += count;
        // With a length of 10000, blocks of 8192 and 1808 bytes bring received_ to 10000 and start
        // the end check while the 1808 are still held back.
        if (length_ && received_ >= *length_) {
            ended_ = true;
            if (received_ > *length_) {
                longer_ = true;
                return traits_type::eof();
            }
            // The file's last bytes count only once the server has ended it here.
            ConfirmEnd(false);
            if (!whole_) return traits_type::eof();
        }
        setg(bytes_.data(), bytes_.data(), bytes_.data() + count);
        return traits_type::to_int_type(*gptr());
    } catch (const Poco::Exception& e) {
        ended_ = true;
        common::Log(common::kLogError, "FTP data connection failed: " + MessageOf(e));
        return traits_type::eof();
    }
}

void CFtpDataStream::Buffer::ConfirmEnd(bool connectionEnded) {
    if (!connectionEnded) {
        char extra = 0;
        if (Receive(&extra, 1) > 0) {
            longer_ = true;
            return;
        }
    }
    const CFtpReply reply = control_.ReadReply();
    // Without a length the reply alone decides; with one, a close after 9000 of 10000 bytes is not
    // whole even when the server answers 226.
    whole_ = ConfirmsTransfer(reply.status) && (!length_ || received_ == *length_);
    if (!ConfirmsTransfer(reply.status)) {
        common::Log(common::kLogError, "FTP transfer not confirmed: " + reply.text);
    }
}

int CFtpDataStream::Buffer::Receive(char* into, int size) {
    try {
        return socket_.receiveBytes(into, size);
    } catch (const Poco::TimeoutException&) {
        throw Poco::TimeoutException("No data from the FTP server within " +
                                     std::to_string(control_.GetTimeout().totalMilliseconds()) +
                                     " ms");
    }
}

}  // namespace downloader
