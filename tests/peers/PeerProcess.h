// A real server (nginx, pyftpdlib) started on loopback for one test.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace peerstest {

/// Runs a program with arguments in its own process, output to a log file,
/// and ends it (SIGTERM, then SIGKILL) on destruction.
class PeerProcess {
public:
    /// Starts `argv` (argv[0] is a path or a name looked up in PATH);
    /// stdout and stderr go to `logPath`. Throws std::runtime_error when the
    /// process cannot be started.
    PeerProcess(const std::vector<std::string>& argv, const std::string& logPath);
    /// Ends the process and waits for it.
    ~PeerProcess();

    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    /// Waits until something accepts connections on 127.0.0.1:port; false
    /// when the process ended or nothing listened within ten seconds.
    bool WaitUntilListening(std::uint16_t port);

private:
    pid_t pid_ = -1;
};

/// A port on 127.0.0.1 that was free a moment ago.
std::uint16_t FreePort();

/// The full path of `program` in PATH or /usr/sbin, or empty when missing.
std::string FindProgram(const std::string& program);

}  // namespace peerstest
