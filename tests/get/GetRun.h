// tessary-get run in-process with GetMain: what it printed and its exit code.
#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "apps/get/GetCommand.h"

namespace gettest {

struct GetRun {
    int code = -1;
    std::string output;
    std::string errors;
};

/// Runs tessary-get with `arguments` (without the program name), never interrupted.
inline GetRun RunGetMain(const std::vector<std::string>& arguments) {
    const int neverInterrupted = eventfd(0, EFD_CLOEXEC);
    std::ostringstream out, err;
    GetRun run;
    run.code = tessaryget::GetMain(arguments, {out, err, neverInterrupted, false});
    close(neverInterrupted);
    run.output = out.str();
    run.errors = err.str();
    return run;
}

}  // namespace gettest
