// Conversion between the engine's wide strings and the UTF-8 of the wire, the
// file system and the log. What cannot be converted becomes "?".
#pragma once

#include <string>

namespace common {

std::string ToUtf8(const std::wstring& text);
std::wstring FromUtf8(const std::string& text);

}  // namespace common
