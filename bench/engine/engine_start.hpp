#pragma once

// Pieces of the process-start measurement: seeing the panel appear on the X
// server, the engine's own log stamps and its resident size.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

struct xcb_connection_t;

namespace tolvaro::bench {

// Listens for top-level windows being mapped (SubstructureNotify on the root
// window): the moment arrives as an event, so no polling delay is added.
// Without a window manager a mapped top-level window is viewable.
class MapWatcher {
public:
    explicit MapWatcher(const std::string& display);
    ~MapWatcher();
    MapWatcher(const MapWatcher&) = delete;
    MapWatcher& operator=(const MapWatcher&) = delete;

    bool ok() const;
    // Forgets the events received so far.
    void drain();
    // When (now_ms) a top-level window whose _NET_WM_PID is `pid` was seen
    // mapped; nothing once `alive` turns false or `timeout` passes.
    std::optional<double> wait_for_window_of(pid_t pid, const std::function<bool()>& alive,
                                             std::chrono::milliseconds timeout);
    // One request and its reply: the bound on how late an event is read.
    double round_trip_ms();

private:
    std::optional<std::uint32_t> _window_pid(std::uint32_t window);

    xcb_connection_t* _conn = nullptr;
    std::uint32_t _root = 0;
    std::uint32_t _pid_atom = 0;
};

// A program started as a new process, in a network namespace of its own when
// asked: then the engine's single-instance port never meets another engine's
// on a shared machine, nor holds one back. X is reached through its socket
// file, which the namespace does not hide.
class EngineProcess {
public:
    EngineProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                  const std::string& cwd, const std::string& log_path, bool private_network);
    ~EngineProcess();  // SIGKILL when still running
    EngineProcess(const EngineProcess&) = delete;
    EngineProcess& operator=(const EngineProcess&) = delete;

    pid_t pid() const { return _pid; }
    bool running();
    // The exit status (128 + signal when killed), or -1 when still running after `timeout`.
    int wait(std::chrono::milliseconds timeout);

private:
    pid_t _pid = -1;
    int _status = -1;
};

// Whether this process may give a child a network namespace of its own.
bool private_network_available();

// Milliseconds after `spawn` (system clock) of the first log line holding
// `needle`; the product stamps lines in local time to the millisecond.
std::optional<double> log_offset_ms(const std::string& log_text, const std::string& needle,
                                    std::chrono::system_clock::time_point spawn);

// The number right after `prefix` in the first log line holding it.
std::optional<double> log_number_after(const std::string& log_text, const std::string& prefix);

// VmRSS of /proc/<pid>/status ("self" for this process) in MiB; 0 when unreadable.
double resident_mb(const std::string& pid = "self");

}  // namespace tolvaro::bench
