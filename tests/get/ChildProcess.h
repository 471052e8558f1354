// Runs a program as a child process with its output captured in files, for
// tests that drive tessary-get from outside.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace gettest {

/// How a child ended.
struct ChildEnd {
    bool exited = false;  ///< ended by exit (else by a signal)
    int code = -1;        ///< the exit code, or the signal number
};

/// Where a child runs, beyond its arguments.
struct ChildSetup {
    /// A session of its own: no controlling terminal, unless `terminal` is given.
    bool newSession = false;
    /// A terminal (a pseudo-terminal's other side) as standard input; in a
    /// new session it becomes the controlling terminal.
    std::string terminal;
};

/// One started child; its standard output and error go to files in
/// `outputFolder`. Waits for the child on destruction (after SIGKILL).
class ChildProcess {
public:
    /// Starts `program` with `arguments`; throws std::runtime_error when it
    /// cannot be started.
    ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
                 const std::string& outputFolder, const ChildSetup& setup = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    /// Sends a signal (ignored once the child was waited for).
    void Signal(int signal);
    /// Waits for the end of the child (once; later calls repeat the result).
    ChildEnd Wait();
    /// True when the child has ended; never blocks.
    bool HasEnded();
    /// The child's process id.
    pid_t Pid() const { return pid_; }
    /// What the child wrote so far.
    std::string Output() const;
    std::string Errors() const;

private:
    void Reap(int status);

    pid_t pid_ = -1;
    bool waited_ = false;
    ChildEnd end_;
    std::string outputPath_;
    std::string errorPath_;
};

/// Runs the program to its end; the end with both outputs.
struct ChildRun {
    ChildEnd end;
    std::string output;
    std::string errors;
};
ChildRun RunToEnd(const std::string& program, const std::vector<std::string>& arguments,
                  const std::string& outputFolder);

}  // namespace gettest
