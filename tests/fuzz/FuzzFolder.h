// A scratch folder for the fuzz targets' files.
#pragma once

#include <stdlib.h>

#include <string>

namespace fuzztest {

/// A folder of this process under /tmp, made on first use; ends with "/".
inline const std::string& FuzzFolder() {
    static const std::string folder = [] {
        std::string pattern = "/tmp/tessary-fuzz-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        return pattern + "/";
    }();
    return folder;
}

}  // namespace fuzztest
