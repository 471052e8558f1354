#include "ChildProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <stdexcept>

#include "tests/support/FileHelpers.h"

namespace gettest {
namespace {

std::string NextOutputName(const std::string& folder, const char* kind) {
    static std::atomic<int> counter{0};
    return folder + "child" + std::to_string(++counter) + "." + kind;
}

}  // namespace

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
                           const std::string& outputFolder, const ChildSetup& setup)
    : outputPath_(NextOutputName(outputFolder, "out")),
      errorPath_(NextOutputName(outputFolder, "err")) {
    std::vector<char*> argv;
    std::string name = program;
    argv.push_back(name.data());
    std::vector<std::string> copies = arguments;
    for (auto& argument : copies) argv.push_back(argument.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outputPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&actions, 2, errorPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    // Opened after the new session is made, so the terminal becomes its own.
    if (!setup.terminal.empty())
        posix_spawn_file_actions_addopen(&actions, 0, setup.terminal.c_str(), O_RDWR, 0);
    // The child starts with default signal handling and nothing blocked,
    // whatever the test runner's threads have set.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                              (setup.newSession ? POSIX_SPAWN_SETSID : 0));
    const int error =
        posix_spawn(&pid_, program.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (error != 0) throw std::runtime_error("cannot start " + program);
}

ChildProcess::~ChildProcess() {
    if (!waited_) {
        kill(pid_, SIGKILL);
        Wait();
    }
}

void ChildProcess::Signal(int signal) {
    if (!waited_) kill(pid_, signal);
}

ChildEnd ChildProcess::Wait() {
    if (waited_) return end_;
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    Reap(status);
    return end_;
}

bool ChildProcess::HasEnded() {
    if (waited_) return true;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
    Reap(status);
    return true;
}

void ChildProcess::Reap(int status) {
    waited_ = true;
    end_.exited = WIFEXITED(status);
    end_.code = end_.exited ? WEXITSTATUS(status) : WTERMSIG(status);
}

std::string ChildProcess::Output() const { return testsupport::ReadFile(outputPath_); }
std::string ChildProcess::Errors() const { return testsupport::ReadFile(errorPath_); }

ChildRun RunToEnd(const std::string& program, const std::vector<std::string>& arguments,
                  const std::string& outputFolder) {
    ChildProcess child(program, arguments, outputFolder);
    ChildRun run;
    run.end = child.Wait();
    run.output = child.Output();
    run.errors = child.Errors();
    return run;
}

}  // namespace gettest
