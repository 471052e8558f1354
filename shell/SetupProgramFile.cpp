#include "shell/SetupProgramFile.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <system_error>

extern char** environ;

namespace tessary {

MappedFile::MappedFile(int fd) {
    struct stat info {};
    if (fd < 0 || ::fstat(fd, &info) != 0 || info.st_size < 0) return;
    size_ = static_cast<size_t>(info.st_size);
    if (size_ == 0) {
        mapped_ = true;
        return;
    }
    void* address = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
    if (address == MAP_FAILED) {
        size_ = 0;
        return;
    }
    // Read once from start to end: pages behind the check may go early.
    ::madvise(address, size_, MADV_SEQUENTIAL);
    address_ = address;
    mapped_ = true;
}

MappedFile::~MappedFile() {
    if (address_) ::munmap(address_, size_);
}

SetupProgramFile::SetupProgramFile(std::string path) : path_(std::move(path)) {
    fd_ = ::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd_ < 0) {
        problem_ = std::string("cannot read the downloaded file: ") + std::strerror(errno);
        return;
    }
    struct stat info {};
    if (::fstat(fd_, &info) != 0) {
        problem_ = std::string("cannot read the downloaded file: ") + std::strerror(errno);
    } else if (!S_ISREG(info.st_mode)) {
        problem_ = "the downloaded file is not a regular file";
    } else if (info.st_uid != ::geteuid()) {
        problem_ = "the downloaded file belongs to another user";
    } else if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        problem_ = "the downloaded file can be written by other users";
    }
}

SetupProgramFile::~SetupProgramFile() {
    if (fd_ >= 0) ::close(fd_);
}

bool SetupProgramFile::MakeExecutable() const { return ::fchmod(fd_, S_IRWXU) == 0; }

pid_t SetupProgramFile::Start(const std::vector<std::string>& arguments) const {
    // Everything the child needs is made before the fork: after it, only
    // async-signal-safe calls.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path_.c_str()));
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    // The child reports a failed exec through this pipe; a successful exec
    // closes it unwritten.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category());
    const pid_t pid = ::fork();
    if (pid < 0) {
        const int error = errno;
        ::close(report[0]);
        ::close(report[1]);
        throw std::system_error(error, std::generic_category());
    }
    if (pid == 0) {
        // No descriptor of the installer reaches the setup program, except
        // its own file: a script's interpreter reads it through /dev/fd.
        ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
        ::fcntl(fd_, F_SETFD, 0);
        // The library's threads block SIGTERM and SIGPIPE, and an exec keeps
        // both the mask and an ignored SIGPIPE: the program gets the
        // ordinary signals back.
        ::signal(SIGPIPE, SIG_DFL);
        sigset_t none;
        ::sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::fexecve(fd_, argv.data(), environ);
        const int error = errno;
        [[maybe_unused]] const ssize_t written = ::write(report[1], &error, sizeof error);
        ::_exit(127);
    }
    ::close(report[1]);
    int error = 0;
    ssize_t got;
    do {
        got = ::read(report[0], &error, sizeof error);
    } while (got < 0 && errno == EINTR);
    ::close(report[0]);
    if (got == sizeof error) {
        Wait(pid);
        throw std::system_error(error, std::generic_category());
    }
    return pid;
}

void SetupProgramFile::WaitUntilEnded(pid_t pid) {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 &&
           errno == EINTR) {
    }
}

int SetupProgramFile::Wait(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}

}  // namespace tessary
