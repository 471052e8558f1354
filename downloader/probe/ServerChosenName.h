// The rule for file names a server chooses (a "Content-Disposition" name, the
// last part of a redirect target): such a name must neither hide nor
// deceive, nor pass for one of the engine's own files.
#pragma once

#include <string>

namespace downloader {

/// `name` made safe to save under: bidirectional controls (U+200E, U+200F,
/// U+061C, U+202A-U+202E, U+2066-U+2069) and C1 controls (U+0080-U+009F) are
/// removed; a leading "." becomes "_", so the name is no hidden file; and the
/// "." that starts one of the engine's own suffixes (".vlsegment_", ".vlpart")
/// becomes "_", so the name never ends like a segment data, header, lock or
/// part file. Path separators are left to the caller.
std::wstring SafeServerChosenName(const std::wstring& name);

}  // namespace downloader
