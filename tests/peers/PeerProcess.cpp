/*
 * Runs a server as a child process for a test and helps to find its program, pick a port and learn
 * when it accepts connections. The methods share pid_: the constructor sets it, and once the child
 * has been reaped while waiting for the port it becomes -1, so that the destructor does not signal
 * a number the system may have given to another process.
 */
#include "tests/peers/PeerProcess.h"

#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace peerstest {

PeerProcess::PeerProcess(const std::vector<std::string>& argv, const std::string& logPath) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, logPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The actions run in order: stdout must already point to the log when stderr is made a copy of
    // it.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    std::vector<char*> args;
    // The pointers refer to the strings in argv, which outlive the call; the list must end with a
    // null pointer.
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    const int error = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns its error number instead of setting errno. The destructor does not run
    // after this throw, since construction did not finish.
    if (error != 0) {
        pid_ = -1;
        throw std::runtime_error("cannot start " + argv[0]);
    }
}

PeerProcess::~PeerProcess() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    // Allows 100 * 20 ms, about two seconds, for an orderly end before SIGKILL. The waitpid call
    // that sees the end also reaps the child.
    for (int i = 0; i < 100; ++i) {
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
}

bool PeerProcess::WaitUntilListening(std::uint16_t port) {
    // 200 tries with 50 ms pauses give about ten seconds.
    for (int i = 0; i < 200; ++i) {
        // A child that has already ended will not listen any more, so there is no point in waiting
        // out the tries.
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        try {
            Poco::Net::StreamSocket socket;
            socket.connect(Poco::Net::SocketAddress("127.0.0.1", port));
            return true;
        } catch (const Poco::Exception&) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    return false;
}

std::uint16_t FreePort() {
    // Port 0 lets the system choose. The socket closes on return, so the port is free but not
    // reserved.
    Poco::Net::ServerSocket socket(Poco::Net::SocketAddress("127.0.0.1", 0));
    return socket.address().port();
}

std::string FindProgram(const std::string& program) {
    std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    // Servers are often installed in the sbin folders, which an ordinary user's PATH may lack.
    path += ":/usr/sbin:/sbin";
    std::istringstream folders(path);
    for (std::string folder; std::getline(folders, folder, ':');) {
        const std::string candidate = folder + "/" + program;
        // An empty PATH entry is skipped; it would otherwise turn into a search in the root
        // folder.
        if (!folder.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
}

}  // namespace peerstest
