#include "startup/process_spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <thread>

extern char** environ;

namespace tolvaro::process {
namespace {

constexpr const char* ROTATED_SUFFIX = ".1";

std::string errno_text(const std::string& what, int err) { return what + ": " + std::strerror(err); }

// A descriptor at 3 or above: 0 to 2 are about to be replaced in the child.
int above_standard_streams(int fd) {
    if (fd < 0 || fd > 2) return fd;
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    ::close(fd);
    return moved;
}

// Opens a regular file for appending, creating it and its folder; -1 with
// `error` set otherwise. Non-blocking only while opening, so a FIFO put in
// its place cannot hold the caller up.
int open_appending(const std::string& path, std::string* error) {
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    // The engine logs captured text: the file is the user's alone.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600);
    if (fd < 0) {
        if (error) *error = errno_text("cannot open " + path, errno);
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        if (error) *error = "cannot open " + path + ": not a regular file";
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return above_standard_streams(fd);
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The file that `path` names now, if any.
bool stat_path(const std::string& path, struct stat* st) { return ::stat(path.c_str(), st) == 0; }

// One look at a running role's log file behind `fds` (standard output
// and/or error).
void bound_once(const std::string& path, const std::vector<int>& fds, std::uintmax_t max_bytes) {
    struct stat current {}, named {};
    if (::fstat(fds.front(), &current) != 0) return;
    const bool still_named = stat_path(path, &named) && same_file(current, named);
    if (still_named && static_cast<std::uintmax_t>(current.st_size) < max_bytes) return;
    // Full: rotate. Not named any more (another starter rotated it, or the
    // user removed it): only follow the name, never rotate someone else's file.
    if (still_named && ::rename(path.c_str(), (path + ROTATED_SUFFIX).c_str()) != 0) return;  // next look retries
    int fd = open_appending(path, nullptr);
    if (fd < 0) return;
    for (int target : fds) ::dup2(fd, target);
    ::close(fd);
}

}  // namespace

Environment current_environment() {
    Environment env;
    for (char** e = environ; e && *e; ++e) {
        std::string entry(*e);
        auto eq = entry.find('=');
        if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    return env;
}

std::optional<OutputFile> OutputFile::open(const std::string& path, std::uintmax_t max_bytes, std::string* error) {
    struct stat st {};
    // A failed rename (the older name held) leaves the file to grow until the
    // running role's own look succeeds: better than losing its output.
    if (stat_path(path, &st) && S_ISREG(st.st_mode) && static_cast<std::uintmax_t>(st.st_size) >= max_bytes)
        ::rename(path.c_str(), (path + ROTATED_SUFFIX).c_str());
    int fd = open_appending(path, error);
    if (fd < 0) return std::nullopt;
    return OutputFile(fd);
}

OutputFile::OutputFile(OutputFile&& other) noexcept : _native(other._native) { other._native = -1; }

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
    if (this != &other) {
        if (_native >= 0) ::close(static_cast<int>(_native));
        _native = other._native;
        other._native = -1;
    }
    return *this;
}

OutputFile::~OutputFile() {
    if (_native >= 0) ::close(static_cast<int>(_native));
}

bool spawn_detached(const std::vector<std::string>& argv, const std::string& cwd, const Environment& env,
                    std::string* error) {
    return spawn_detached(argv, cwd, env, nullptr, error);
}

bool spawn_detached(const std::vector<std::string>& argv, const std::string& cwd, const Environment& env,
                    const OutputFile* output, std::string* error) {
    if (argv.empty()) {
        if (error) *error = "no program to start";
        return false;
    }
    // Everything the child needs is built before fork: after it, only
    // async-signal-safe calls are allowed.
    std::vector<std::string> env_strings;
    for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    const int output_fd = output ? static_cast<int>(output->native()) : -1;
    const long open_max = ::sysconf(_SC_OPEN_MAX);
    const int fd_limit = open_max > 0 && open_max < 65536 ? static_cast<int>(open_max) : 65536;

    // The grandchild reports a failed start through a close-on-exec pipe.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        if (error) *error = errno_text("pipe", errno);
        return false;
    }
    report[0] = above_standard_streams(report[0]);
    report[1] = above_standard_streams(report[1]);
    pid_t child = ::fork();
    if (child < 0) {
        ::close(report[0]);
        ::close(report[1]);
        if (error) *error = errno_text("fork", errno);
        return false;
    }
    if (child == 0) {
        // Double fork: the started program is re-parented to init, so it never
        // lingers as a zombie of a process that does not wait for it.
        ::setsid();
        pid_t grandchild = ::fork();
        if (grandchild != 0) ::_exit(grandchild < 0 ? 1 : 0);
        // A blocked or ignored signal survives exec: a program started from a
        // thread that blocks SIGTERM could otherwise not be ended politely.
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
        sigset_t none;
        ::sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        int err = 0;
        int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        if (devnull < 0) {
            err = errno;  // never leave the starter's streams to the program
        } else {
            const int out = output_fd >= 0 ? output_fd : devnull;
            // dup2 onto itself keeps close-on-exec, hence the explicit clearing.
            if (::dup2(devnull, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) err = errno;
            for (int fd = 0; fd <= 2; ++fd) ::fcntl(fd, F_SETFD, 0);
        }
        // Descriptors that the starter left inheritable (its caller's pipe,
        // say) would keep that caller waiting for as long as the program runs.
        if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0)
            for (int fd = 3; fd < fd_limit; ++fd)
                if (fd != report[1]) ::close(fd);
        if (err == 0) {
            if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) {
                err = errno;
            } else {
                ::execve(args[0], args.data(), envp.data());
                err = errno;
            }
        }
        ssize_t ignored = ::write(report[1], &err, sizeof err);
        (void)ignored;
        ::_exit(127);
    }
    ::close(report[1]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    int err = 0;
    ssize_t n;
    do {
        n = ::read(report[0], &err, sizeof err);
    } while (n < 0 && errno == EINTR);
    ::close(report[0]);
    if (n == sizeof err) {
        if (error) *error = errno_text("cannot start " + argv[0], err);
        return false;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        if (error) *error = "cannot start " + argv[0] + ": fork failed";
        return false;
    }
    return true;
}

bool keep_output_file_bounded(const std::string& path, std::uintmax_t max_bytes, std::chrono::milliseconds interval) {
    struct stat named {};
    if (!stat_path(path, &named)) return false;
    std::vector<int> fds;
    for (int fd : {1, 2}) {
        struct stat st {};
        if (::fstat(fd, &st) == 0 && same_file(st, named)) fds.push_back(fd);
    }
    if (fds.empty()) return false;
    bound_once(path, fds, max_bytes);
    // Detached and owning copies of what it uses: it may still run while the
    // process exits, and then touches nothing that exit destroys.
    std::thread([path, fds, max_bytes, interval] {
        for (;;) {
            std::this_thread::sleep_for(interval);
            bound_once(path, fds, max_bytes);
        }
    }).detach();
    return true;
}

void ignore_broken_pipes() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, nullptr);
}

}  // namespace tolvaro::process
