#pragma once

#include <chrono>
#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

namespace tolvaro::testing {

// Path of a program built into the build tree's bin/ folder.
std::string bin_path(const std::string& name);

// A child process that is killed (SIGTERM, then SIGKILL) when this goes out
// of scope. Its standard output and error go to `log_path` when given.
class ChildProcess {
public:
    ChildProcess() = default;
    ChildProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env_overrides = {},
                 const std::string& cwd = "", const std::string& log_path = "");
    ~ChildProcess();
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return _pid; }
    bool running();
    // The exit status, or -1 when it did not end within `timeout`.
    int wait(std::chrono::milliseconds timeout);
    void terminate();

private:
    pid_t _pid = -1;
    int _status = -1;
};

// Polls until `pred` holds or `timeout` passes.
template <typename Pred>
bool wait_until(Pred pred, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        struct timespec ts{0, 10'000'000};
        nanosleep(&ts, nullptr);
    }
    return pred();
}

// A fresh empty folder under the system's temporary folder.
std::string make_temp_dir(const std::string& prefix = "tolvaro-test");

// How often `needle` occurs in `text` (overlapping occurrences counted).
int count_of(const std::string& text, const std::string& needle);

// Whole file as a string ("" when unreadable).
std::string read_file(const std::string& path);

}  // namespace tolvaro::testing
