// The downloads of one run: the addresses on the command line and those of
// an input file (-i), one file a line (its sources tab-separated), with indented "dir=", "out=" and
// "checksum=" lines below an address applying to it (as aria2c writes them).
#pragma once

#include <cstdint>
#include <istream>
#include <optional>
#include <string>
#include <vector>

#include "apps/get/GetOptions.h"

namespace tessaryget {

/// One download: its address, folder and file name or path (empty: defaults).
struct Job {
    std::string url;
    std::string directory;
    std::string output;
    std::optional<ExpectedDigest> checksum;  ///< none: the command line's --checksum
    std::vector<std::string> mirrors = {};   ///< further sources of the same file
    std::optional<int64_t> size = {};        ///< the size a Metalink gives; none: unchecked
};

struct InputList {
    std::vector<Job> jobs;
    std::string error;                  ///< names the line that cannot be read
    std::vector<std::string> warnings;  ///< lines read only in part, each named
};

/// Reads `input`; every job starts with `directory`. Blank lines and lines
/// starting with '#' are skipped; an option other than dir=, out= and
/// checksum= is skipped with a warning. Addresses on one line (tab-separated,
/// as aria2c writes mirrors) are sources of one file: the first is the
/// download's address, the others its mirrors.
InputList ParseInputList(std::istream& input, const std::string& directory);

}  // namespace tessaryget
