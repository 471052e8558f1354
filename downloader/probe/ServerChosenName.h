// The rule for file names a server chooses (a "Content-Disposition" name, the
// last part of a redirect target): such a name must neither hide nor
// deceive. That it never passes for one of the engine's own files is the
// plan's naming rule (SanitiseFileName), which every name meets.
#pragma once

#include <string>

namespace downloader {

/// `name` made safe to save under: bidirectional controls (U+200E, U+200F,
/// U+061C, U+202A-U+202E, U+2066-U+2069) and C1 controls (U+0080-U+009F) are
/// removed, and a leading "." becomes "_", so the name is no hidden file.
/// Path separators are left to the caller.
std::wstring SafeServerChosenName(const std::wstring& name);

}  // namespace downloader
