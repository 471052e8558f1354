// Run-time settings: a compiled default per setting, overridden by the
// environment variable of the same name.
#pragma once

#include <string>

namespace common {

/// The value of the environment variable `name` when it is set, else the
/// compiled default of that setting (empty for an unknown name).
std::string GetSetting(const std::string& name);

}  // namespace common
