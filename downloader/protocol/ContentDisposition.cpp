#include "downloader/protocol/ContentDisposition.h"

#include <Poco/String.h>

#include <vector>

namespace downloader {
namespace {

struct Parameter {
    std::string name;   ///< lower case
    std::string value;  ///< unquoted
};

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The "name=value" parameters after the disposition type; quoted values may
// hold ";" and backslash escapes.
std::vector<Parameter> ParametersOf(const std::string& text) {
    std::vector<Parameter> parameters;
    size_t at = text.find(';');
    while (at != std::string::npos && at < text.size()) {
        ++at;
        const size_t equals = text.find_first_of("=;", at);
        if (equals == std::string::npos || text[equals] == ';') {
            at = equals;
            continue;
        }
        Parameter parameter{Poco::toLower(Poco::trim(text.substr(at, equals - at))), {}};
        at = equals + 1;
        while (at < text.size() && IsBlank(text[at])) ++at;
        if (at < text.size() && text[at] == '"') {
            for (++at; at < text.size() && text[at] != '"'; ++at) {
                if (text[at] == '\\' && at + 1 < text.size()) ++at;
                parameter.value += text[at];
            }
            at = text.find(';', at);
        } else {
            const size_t end = text.find(';', at);
            parameter.value =
                Poco::trim(text.substr(at, end == std::string::npos ? end : end - at));
            at = end;
        }
        parameters.push_back(std::move(parameter));
    }
    return parameters;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "UTF-8''%C3%BCber.bin" as UTF-8; nothing for another charset or a broken escape.
std::optional<std::string> DecodeExtendedValue(const std::string& value) {
    const size_t charsetEnd = value.find('\'');
    const size_t languageEnd =
        charsetEnd == std::string::npos ? std::string::npos : value.find('\'', charsetEnd + 1);
    if (languageEnd == std::string::npos) return std::nullopt;
    const std::string charset = Poco::toLower(value.substr(0, charsetEnd));
    const bool latin1 = charset == "iso-8859-1";
    if (charset != "utf-8" && !latin1) return std::nullopt;

    std::string decoded;
    for (size_t i = languageEnd + 1; i < value.size(); ++i) {
        unsigned char byte = static_cast<unsigned char>(value[i]);
        if (byte == '%') {
            if (i + 2 >= value.size()) return std::nullopt;
            const int high = HexValue(value[i + 1]);
            const int low = HexValue(value[i + 2]);
            if (high < 0 || low < 0) return std::nullopt;
            byte = static_cast<unsigned char>(high * 16 + low);
            i += 2;
        }
        if (latin1 && byte >= 0x80) {
            decoded += static_cast<char>(0xC0 | (byte >> 6));
            decoded += static_cast<char>(0x80 | (byte & 0x3F));
        } else {
            decoded += static_cast<char>(byte);
        }
    }
    return decoded;
}

}  // namespace

std::optional<DispositionName> DispositionFileName(const std::string& value) {
    std::optional<DispositionName> plain;
    for (const Parameter& parameter : ParametersOf(value)) {
        if (parameter.name == "filename*") {
            if (auto decoded = DecodeExtendedValue(parameter.value)) {
                return DispositionName{std::move(*decoded), true};
            }
        } else if (parameter.name == "filename" && !plain) {
            plain = DispositionName{parameter.value, false};
        }
    }
    return plain;
}

}  // namespace downloader
