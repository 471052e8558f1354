// Text that came from outside (servers, files, the command line): checks
// before it is sent on, and escapes before it reaches the terminal.
#pragma once

#include <string>

namespace tessaryget {

/// True when `text` holds a C0 control character or DEL.
bool HasControlCharacter(const std::string& text);

/// `text` (UTF-8) with every character that could steer a terminal or
/// disguise what is shown (C0 and C1 controls, DEL, bidirectional overrides
/// and marks) written as "\xHH" or "\u{HHHH}"; a backslash stays as it is.
std::string Printable(const std::string& text);

}  // namespace tessaryget
