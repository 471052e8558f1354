/*
 * Asks a server for a file's modification time and turns the digits of its reply into an HTTP
 * date. A reply without a usable time becomes an empty string, while errors of the connection pass
 * through to the caller.
 */
#include "downloader/protocol/FtpModifiedTime.h"

#include <Poco/DateTime.h>
#include <Poco/DateTimeFormat.h>
#include <Poco/DateTimeFormatter.h>
#include <Poco/NumberParser.h>

#include <cstddef>

#include "common/Text.h"
#include "downloader/protocol/FtpControlConnection.h"

namespace downloader {
namespace {

constexpr int kFileStatus = 213;

// The number of `length` digits at `at` of `text`; -1 when one is no digit.
int DigitsAt(const std::string& text, std::size_t at, std::size_t length) {
    // There is no bounds check here: at + length must lie within the text, which the parser below
    // ensures by requiring 14 characters first.
    int value = 0;
    for (std::size_t i = at; i < at + length; ++i) {
        if (text[i] < '0' || text[i] > '9') return -1;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

}  // namespace

std::wstring HttpDateOfModifiedTimeReply(const std::string& reply) {
    // "213 " and YYYYMMDDHHMMSS, then at most a fraction ".sss".
    static const std::string kPrefix = "213 ";
    constexpr std::size_t kDigits = 14;
    if (reply.compare(0, kPrefix.size(), kPrefix) != 0) return {};
    const std::string time = reply.substr(kPrefix.size());
    if (time.size() < kDigits) return {};
    // "20261218070000.5" passes, but a bare trailing dot or a fifteenth digit rejects the whole
    // reply.
    if (time.size() > kDigits &&
        (time[kDigits] != '.' || time.size() == kDigits + 1 ||
         time.find_first_not_of("0123456789", kDigits + 1) != std::string::npos))
        return {};
    const int year = DigitsAt(time, 0, 4);
    const int month = DigitsAt(time, 4, 2);
    const int day = DigitsAt(time, 6, 2);
    const int hour = DigitsAt(time, 8, 2);
    const int minute = DigitsAt(time, 10, 2);
    const int second = DigitsAt(time, 12, 2);
    // Digits alone may name no real date: 20260230120000 parses as 30 February and is turned away
    // here, before the DateTime constructor, which needs valid fields.
    if (year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0 ||
        !Poco::DateTime::isValid(year, month, day, hour, minute, second))
        return {};
    const Poco::DateTime utc(year, month, day, hour, minute, second);
    return common::FromUtf8(
        Poco::DateTimeFormatter::format(utc, Poco::DateTimeFormat::HTTP_FORMAT));
}

std::wstring AskModifiedTime(CFtpControlConnection& session, const std::string& path) {
    const CFtpReply reply = session.Command("MDTM", path);
    if (reply.status != kFileStatus) return {};
    return HttpDateOfModifiedTimeReply(reply.text);
}

}  // namespace downloader
