// tessary-get [options] URL...: the download engine as a command-line
// downloader. Prints the final path on success; exit 0, 1 on failure, 2 on a
// bad command line, 130 (Ctrl+C) or 143 (SIGTERM) when interrupted (the next
// run resumes).
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "apps/get/GetCommand.h"
#include "apps/get/SecretArguments.h"
#include "apps/get/TaskStart.h"

int main(int argc, char** argv) {
    // Blocked before the engine starts any thread, so SIGINT and SIGTERM reach
    // only the descriptor the run loop polls and the workers are stopped in
    // order (the lock file goes with the task).
    sigset_t interrupt;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    sigaddset(&interrupt, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &interrupt, nullptr);
    const int interruptDescriptor = signalfd(-1, &interrupt, SFD_CLOEXEC);
    if (interruptDescriptor < 0) {
        std::perror("tessary-get: signalfd");
        return tessaryget::kExitFailure;
    }

    const std::vector<std::string> arguments(argv + 1, argv + argc);
    tessaryget::BlankSecretArguments(argc, argv);
    const int code = tessaryget::GetMain(arguments, {std::cout, std::cerr, interruptDescriptor,
                                                     isatty(STDERR_FILENO) == 1, &std::cin});
    if (code == tessaryget::kExitInterrupted || code == tessaryget::kExitTerminated ||
        tessaryget::StartLeftRunning()) {
        // A start left running on its thread (a silent server holds its probe)
        // must not meet the static destructors of a normal exit: leave now.
        std::cout.flush();
        std::cerr.flush();
        std::_Exit(code);
    }
    close(interruptDescriptor);
    return code;
}
