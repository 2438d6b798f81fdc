// ChildProcess on POSIX: posix_spawn into a process group of its own.
#include "support/test_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace tolvaro::testing {

namespace {

// Closes the descriptor it holds.
class FileHandle {
public:
    explicit FileHandle(int fd) : _fd(fd) {}
    ~FileHandle() {
        if (_fd >= 0) ::close(_fd);
    }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    int get() const { return _fd; }

private:
    int _fd;
};

// Opened above the standard descriptors and closed at exec, so that the
// child only gets it through its dup2 onto 0, 1 or 2.
FileHandle open_for_child(const std::string& path, int flags) {
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
    if (fd >= 0 && fd <= 2) {
        int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
        ::close(fd);
        fd = moved;
    }
    return FileHandle(fd);
}

class SpawnActions {
public:
    SpawnActions() { ::posix_spawn_file_actions_init(&_actions); }
    ~SpawnActions() { ::posix_spawn_file_actions_destroy(&_actions); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    posix_spawn_file_actions_t* get() { return &_actions; }

private:
    posix_spawn_file_actions_t _actions;
};

class SpawnAttributes {
public:
    SpawnAttributes() { ::posix_spawnattr_init(&_attributes); }
    ~SpawnAttributes() { ::posix_spawnattr_destroy(&_attributes); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    posix_spawnattr_t* get() { return &_attributes; }

private:
    posix_spawnattr_t _attributes;
};

// This process's environment with the overrides applied; "-NAME" with an
// empty value removes NAME.
std::vector<std::string> child_environment(const std::map<std::string, std::string>& overrides) {
    auto is_removal = [](const std::string& name, const std::string& value) {
        return value.empty() && !name.empty() && name.front() == '-';
    };
    auto removed = [&](const std::string& name) {
        auto it = overrides.find("-" + name);
        return it != overrides.end() && is_removal(it->first, it->second);
    };
    std::vector<std::string> out;
    for (char** entry = environ; *entry; ++entry) {
        std::string_view text(*entry);
        std::string name(text.substr(0, text.find('=')));
        if (!overrides.count(name) && !removed(name)) out.emplace_back(text);
    }
    for (const auto& [name, value] : overrides)
        if (!is_removal(name, value)) out.push_back(name + "=" + value);
    return out;
}

std::vector<char*> pointers_to(std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (auto& t : texts) out.push_back(t.data());
    out.push_back(nullptr);
    return out;
}

}  // namespace

// Everything the child needs is prepared here, before it exists: the test
// processes are multi-threaded, and between fork and exec only
// async-signal-safe work is allowed. posix_spawn does the rest.
ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                           const std::string& cwd, const std::string& log_path) {
    if (argv.empty()) {
        _status = 127;
        return;
    }
    std::vector<std::string> arg_texts = argv;
    std::vector<std::string> env_texts = child_environment(env);
    std::vector<char*> args = pointers_to(arg_texts);
    std::vector<char*> envp = pointers_to(env_texts);

    // A relative log path names a file in the child's folder.
    std::string log = log_path;
    if (!log.empty() && log.front() != '/' && !cwd.empty()) log = cwd + "/" + log;
    FileHandle out = open_for_child(log.empty() ? "/dev/null" : log, O_WRONLY | O_CREAT | O_APPEND);
    FileHandle in = open_for_child("/dev/null", O_RDONLY);

    SpawnActions actions;
    if (!cwd.empty()) ::posix_spawn_file_actions_addchdir_np(actions.get(), cwd.c_str());
    if (out.get() >= 0) {
        ::posix_spawn_file_actions_adddup2(actions.get(), out.get(), 1);
        ::posix_spawn_file_actions_adddup2(actions.get(), out.get(), 2);
    }
    if (in.get() >= 0) ::posix_spawn_file_actions_adddup2(actions.get(), in.get(), 0);
    SpawnAttributes attributes;
    // A group of its own, so that terminate() reaches what it starts as well.
    ::posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETPGROUP);
    ::posix_spawnattr_setpgroup(attributes.get(), 0);

    pid_t pid = -1;
    int error = ::posix_spawn(&pid, args[0], actions.get(), attributes.get(), args.data(), envp.data());
    if (error != 0) {
        // As a shell reports a program it cannot run; no process exists.
        std::fprintf(stderr, "ChildProcess: cannot start %s%s%s: %s\n", args[0], cwd.empty() ? "" : " in ",
                     cwd.c_str(), std::strerror(error));
        _status = 127;
        return;
    }
    _pid = pid;
}

void ChildProcess::_reset() { _pid = 0; }

ChildProcess::~ChildProcess() { terminate(); }

ChildProcess::ChildProcess(ChildProcess&& other) noexcept : _pid(other._pid), _status(other._status) {
    other._pid = 0;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        terminate();
        _pid = other._pid;
        _status = other._status;
        other._pid = 0;
    }
    return *this;
}

bool ChildProcess::running() {
    if (_pid <= 0) return false;
    int status = 0;
    pid_t r = ::waitpid(_pid, &status, WNOHANG);
    if (r == _pid) {
        _status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        _pid = 0;
        return false;
    }
    return r == 0;
}

int ChildProcess::wait(std::chrono::milliseconds timeout) {
    if (_pid <= 0) return _status;
    wait_until([&] { return !running(); }, timeout);
    return _pid <= 0 ? _status : -1;
}

void ChildProcess::terminate() {
    if (_pid <= 0) return;
    ::kill(-_pid, SIGTERM);  // the whole process group: children it started go too
    ::kill(_pid, SIGTERM);
    if (wait(std::chrono::milliseconds(2000)) == -1) {
        ::kill(-_pid, SIGKILL);
        ::kill(_pid, SIGKILL);
        wait(std::chrono::milliseconds(2000));
    }
    _pid = 0;
}

void set_env(const std::string& name, const std::string& value) { ::setenv(name.c_str(), value.c_str(), 1); }

void unset_env(const std::string& name) { ::unsetenv(name.c_str()); }

}  // namespace tolvaro::testing
