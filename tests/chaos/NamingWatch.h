// Sees the moment a final name ("f.bin", "f (N).bin") appears in a folder,
// so a kill can land between naming a file and the checks after it.
#pragma once

#include <chrono>
#include <string>

namespace chaostest {

class NamingWatch {
public:
    /// Watches `folder` from now on; throws std::runtime_error when it cannot.
    explicit NamingWatch(const std::string& folder);
    ~NamingWatch();
    NamingWatch(const NamingWatch&) = delete;
    NamingWatch& operator=(const NamingWatch&) = delete;

    /// Waits at most `wait` for a final name to appear; true once one has.
    bool WaitForNaming(std::chrono::milliseconds wait);

private:
    int descriptor_ = -1;
    bool named_ = false;
};

}  // namespace chaostest
