// The downloads of one run: the addresses on the command line and those of
// an input file (-i), one a line, with indented "dir=" and "out=" lines
// below an address applying to it (as aria2c reads them).
#pragma once

#include <istream>
#include <string>
#include <vector>

namespace tessaryget {

/// One download: its address, folder and file name or path (empty: defaults).
struct Job {
    std::string url;
    std::string directory;
    std::string output;
};

struct InputList {
    std::vector<Job> jobs;
    std::string error;  ///< names the line that cannot be read
};

/// Reads `input`; every job starts with `directory`. Blank lines and lines
/// starting with '#' are skipped.
InputList ParseInputList(std::istream& input, const std::string& directory);

}  // namespace tessaryget
