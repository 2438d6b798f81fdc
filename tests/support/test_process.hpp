#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <sys/types.h>
#endif

namespace tolvaro::testing {

#ifdef _WIN32
using ProcessId = unsigned long;  // a DWORD process id
#else
using ProcessId = pid_t;
#endif

// The product's executable file name on this platform.
#ifdef _WIN32
inline constexpr const char* TOLVARO_EXECUTABLE_NAME = "tolvaro.exe";
#else
inline constexpr const char* TOLVARO_EXECUTABLE_NAME = "tolvaro";
#endif

// Path of a program built into the build tree's bin/ folder.
std::string bin_path(const std::string& name);

// Sets or removes a variable of this process's environment (on Windows both
// the system's and the C runtime's copy, as UTF-16).
void set_env(const std::string& name, const std::string& value);
void unset_env(const std::string& name);

// A child process that is ended, with what it started, when this goes out of
// scope (POSIX: SIGTERM, then SIGKILL, to its process group; Windows:
// its job object is terminated). Its standard output and error go to
// `log_path` when given; `env_overrides` replace or add variables, and
// "-NAME" with an empty value removes NAME.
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

    ProcessId pid() const { return _pid; }
    bool running();
    // The exit status, or -1 when it did not end within `timeout`.
    int wait(std::chrono::milliseconds timeout);
    void terminate();

private:
    void _reset();

    ProcessId _pid = 0;
    int _status = -1;
    std::intptr_t _handle = 0;  // Windows: the process handle
    std::intptr_t _job = 0;     // Windows: the job that holds it and what it starts
};

// Polls until `pred` holds or `timeout` passes.
template <typename Pred>
bool wait_until(Pred pred, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
}

// A fresh empty folder under the system's temporary folder (UTF-8).
std::string make_temp_dir(const std::string& prefix = "tolvaro-test");

// How often `needle` occurs in `text` (overlapping occurrences counted).
int count_of(const std::string& text, const std::string& needle);

// Whole file as a string ("" when unreadable).
std::string read_file(const std::string& path);

}  // namespace tolvaro::testing
