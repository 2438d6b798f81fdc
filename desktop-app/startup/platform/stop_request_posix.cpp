#include "startup/stop_request.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace tolvaro::process {
namespace {

int wake_pipe[2] = {-1, -1};

// Only async-signal-safe work here: one byte into the pipe.
void on_signal(int) {
    int saved = errno;
    char byte = 1;
    ssize_t ignored = ::write(wake_pipe[1], &byte, 1);
    (void)ignored;
    errno = saved;
}

}  // namespace

void on_stop_request(std::function<void()> handler) {
    if (wake_pipe[0] >= 0 || ::pipe2(wake_pipe, O_CLOEXEC) != 0) return;
    std::thread([handler = std::move(handler)] {
        char byte = 0;
        while (::read(wake_pipe[0], &byte, 1) < 0 && errno == EINTR) {
        }
        handler();
    }).detach();
    // A handler, not a blocked mask: children started later get the default
    // dispositions back at exec.
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
}

}  // namespace tolvaro::process
