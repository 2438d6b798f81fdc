/*
 * Starts a program as a child process, watches an X server for a window of that child being
 * mapped, and reads times, numbers and memory use out of logs and /proc. EngineProcess builds the
 * child's data, forks, and then learns its fate through running(), the one method that reaps it;
 * wait() and the destructor build on that. MapWatcher subscribes to window events when
 * constructed, so it has to exist before the child maps its window.
 */
#include "engine_start.hpp"

#include "stage_clock.hpp"

#include "media/subtitle_video.hpp"

#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>

namespace tolvaro::bench {
namespace {

template <typename T>
using XcbReply = std::unique_ptr<T, decltype(&std::free)>;

template <typename T>
XcbReply<T> own(T* reply) {
    return XcbReply<T>(reply, &std::free);
}

// In a fresh network namespace the loopback device is down.
bool bring_up_loopback(ifreq request) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // The current flags are read first so that IFF_UP is added to them instead of replacing them.
    bool ok = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

EngineProcess::EngineProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                             const std::string& cwd, const std::string& log_path, bool private_network) {
    // Everything the child needs is built here: after fork it only makes system calls.
    std::map<std::string, std::string> merged;
    for (char** e = environ; *e; ++e) {
        const std::string entry(*e);
        const auto eq = entry.find('=');
        // Only the first '=' splits: A=b=c becomes name A with value b=c.
        if (eq != std::string::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [k, v] : env) merged[k] = v;
    std::vector<std::string> env_storage;
    for (const auto& [k, v] : merged) env_storage.push_back(k + "=" + v);
    std::vector<char*> envp, args;
    // Pointers are taken only once env_storage is complete: growing it could move the strings and
    // leave them dangling.
    for (auto& e : env_storage) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> arg_storage = argv;
    for (auto& a : arg_storage) args.push_back(a.data());
    args.push_back(nullptr);
    ifreq loopback{};
    std::strncpy(loopback.ifr_name, "lo", IFNAMSIZ - 1);

    _pid = ::fork();
    // The parent leaves here, also when fork failed: _pid is then -1 and running() answers false.
    if (_pid != 0) return;
    // Codes 125, 126 and 127 tell whoever calls wait() whether the network, the directory or the
    // exec failed.
    if (private_network && (::unshare(CLONE_NEWNET) != 0 || !bring_up_loopback(loopback))) ::_exit(125);
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    // Opened after chdir, so a relative log path is taken from `cwd`.
    const int out = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    const int in = ::open("/dev/null", O_RDONLY);
    if (out >= 0) {
        ::dup2(out, 1);
        ::dup2(out, 2);
    }
    if (in >= 0) ::dup2(in, 0);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
}

EngineProcess::~EngineProcess() {
    // running() reaps a child that has already ended, so the signal goes only to one still there;
    // the wait then collects it instead of leaving a zombie.
    if (running()) {
        ::kill(_pid, SIGKILL);
        wait(std::chrono::seconds(5));
    }
}

bool EngineProcess::running() {
    if (_pid <= 0) return false;
    int status = 0;
    const pid_t r = ::waitpid(_pid, &status, WNOHANG);
    if (r != _pid) return r == 0;
    _status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // A reaped pid may be given to another process, so it is dropped; pid() answers -1 from here
    // on.
    _pid = -1;
    return false;
}

int EngineProcess::wait(std::chrono::milliseconds timeout) {
    const double deadline = now_ms() + static_cast<double>(timeout.count());
    while (running() && now_ms() < deadline) ::usleep(1000);
    return running() ? -1 : _status;
}

bool private_network_available() {
    const pid_t pid = ::fork();
    // The attempt is made in a throwaway child, because unshare would move the calling process
    // itself into the new namespace.
    if (pid == 0) ::_exit(::unshare(CLONE_NEWNET) == 0 ? 0 : 1);
    int status = 0;
    return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

MapWatcher::MapWatcher(const std::string& display) {
    _conn = xcb_connect(display.c_str(), nullptr);
    // xcb_connect reports failure through the connection's error state, not a null pointer;
    // leaving here keeps ok() false.
    if (xcb_connection_has_error(_conn)) return;
    _root = xcb_setup_roots_iterator(xcb_get_setup(_conn)).data->root;
    const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(_conn, _root, XCB_CW_EVENT_MASK, &mask);
    const char* name = "_NET_WM_PID";
    // Waiting for this reply also sends the event mask queued before it, and the server handles
    // requests in order, so map events are on once this returns.
    auto atom = own(xcb_intern_atom_reply(_conn, xcb_intern_atom(_conn, 0, std::strlen(name), name), nullptr));
    if (atom) _pid_atom = atom->atom;
}

MapWatcher::~MapWatcher() {
    if (_conn) xcb_disconnect(_conn);
}

bool MapWatcher::ok() const { return _conn && !xcb_connection_has_error(_conn) && _pid_atom; }

void MapWatcher::drain() {
    // The reply arrives behind events the server sent earlier, so those are in the queue before it
    // is emptied.
    round_trip_ms();
    while (xcb_generic_event_t* event = xcb_poll_for_event(_conn)) std::free(event);
}

double MapWatcher::round_trip_ms() {
    const double start = now_ms();
    std::free(xcb_get_input_focus_reply(_conn, xcb_get_input_focus(_conn), nullptr));
    return now_ms() - start;
}

std::optional<std::uint32_t> MapWatcher::_window_pid(std::uint32_t window) {
    auto reply = own(xcb_get_property_reply(
        _conn, xcb_get_property(_conn, 0, window, _pid_atom, XCB_ATOM_CARDINAL, 0, 1), nullptr));
    // A window without the property gives length 0, and the empty result then matches no pid.
    if (!reply || xcb_get_property_value_length(reply.get()) < 4) return std::nullopt;
    return *static_cast<std::uint32_t*>(xcb_get_property_value(reply.get()));
}

std::optional<double> MapWatcher::wait_for_window_of(pid_t pid, const std::function<bool()>& alive,
                                                     std::chrono::milliseconds timeout) {
    const double deadline = now_ms() + static_cast<double>(timeout.count());
    pollfd fd{xcb_get_file_descriptor(_conn), POLLIN, 0};
    while (now_ms() < deadline) {
        // The queue is emptied before poll: xcb may already have read events off the socket while
        // waiting for a property reply, and poll would not wake for those.
        while (xcb_generic_event_t* event = xcb_poll_for_event(_conn)) {
            const double seen = now_ms();
            const bool mapped = (event->response_type & 0x7f) == XCB_MAP_NOTIFY;
            const std::uint32_t window = mapped ? reinterpret_cast<xcb_map_notify_event_t*>(event)->window : 0;
            std::free(event);
            // The pid is asked for after the moment is taken: the round trip is not counted.
            if (mapped && _window_pid(window) == static_cast<std::uint32_t>(pid)) return seen;
        }
        if (xcb_connection_has_error(_conn) || !alive()) return std::nullopt;
        // The short wake-ups only notice a child that died; events wake at once.
        ::poll(&fd, 1, 20);
    }
    return std::nullopt;
}

std::optional<double> log_offset_ms(const std::string& log_text, const std::string& needle,
                                    std::chrono::system_clock::time_point spawn) {
    const std::vector<testing::TimedLine> lines = testing::timed_lines(log_text, needle);
    if (lines.empty()) return std::nullopt;
    return std::chrono::duration<double, std::milli>(lines.front().at - spawn).count();
}

std::optional<double> log_number_after(const std::string& log_text, const std::string& prefix) {
    const auto at = log_text.find(prefix);
    if (at == std::string::npos) return std::nullopt;
    const char* begin = log_text.c_str() + at + prefix.size();
    char* end = nullptr;
    const double value = std::strtod(begin, &end);
    // Without a number strtod leaves `end` at `begin`; that gives nothing instead of a misleading
    // 0.
    return end == begin ? std::nullopt : std::optional<double>(value);
}

double resident_mb(const std::string& pid) {
    std::ifstream status("/proc/" + pid + "/status");
    for (std::string line; std::getline(status, line);) {
        // VmRSS is given in kB after six characters of label: 204800 kB gives 200.
        if (line.rfind("VmRSS:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
    }
    return 0;
}

}  // namespace tolvaro::bench
