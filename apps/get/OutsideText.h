// Text that came from outside (servers, files, the command line): checks
// before it is sent on, and escapes before it reaches the terminal.
#pragma once

#include <string>

namespace tessaryget {

/// True when `text` holds a C0 control character or DEL.
bool HasControlCharacter(const std::string& text);

/// How Printable writes a character it escapes.
enum class EscapeStyle {
    kTerminal,  ///< "\x1b", "\u{202e}"
    kJson,      ///< "\u001b", "\u202e", valid inside a JSON string
};

/// `text` (UTF-8) with every character that could steer a terminal or
/// disguise what is shown (C0 and C1 controls, DEL, bidirectional overrides
/// and marks) escaped; a backslash stays as it is.
std::string Printable(const std::string& text, EscapeStyle style = EscapeStyle::kTerminal);

}  // namespace tessaryget
