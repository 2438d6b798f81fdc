#include "support/test_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace tolvaro::testing {

std::string bin_path(const std::string& name) { return std::string(TOLVARO_TEST_BIN_DIR) + "/" + name; }

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                           const std::string& cwd, const std::string& log_path) {
    _pid = ::fork();
    if (_pid == 0) {
        ::setpgid(0, 0);
        for (const auto& [k, v] : env) {
            if (v.empty() && k.front() == '-') ::unsetenv(k.c_str() + 1);  // "-NAME" removes NAME
            else ::setenv(k.c_str(), v.c_str(), 1);
        }
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
        int out = ::open(log_path.empty() ? "/dev/null" : log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (out >= 0) {
            ::dup2(out, 1);
            ::dup2(out, 2);
        }
        int in = ::open("/dev/null", O_RDONLY);
        if (in >= 0) ::dup2(in, 0);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
}

ChildProcess::~ChildProcess() { terminate(); }

ChildProcess::ChildProcess(ChildProcess&& other) noexcept : _pid(other._pid), _status(other._status) {
    other._pid = -1;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        terminate();
        _pid = other._pid;
        _status = other._status;
        other._pid = -1;
    }
    return *this;
}

bool ChildProcess::running() {
    if (_pid <= 0) return false;
    int status = 0;
    pid_t r = ::waitpid(_pid, &status, WNOHANG);
    if (r == _pid) {
        _status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        _pid = -1;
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
    _pid = -1;
}

std::string make_temp_dir(const std::string& prefix) {
    std::string tmpl = (std::getenv("TMPDIR") ? std::string(std::getenv("TMPDIR")) : std::string("/tmp")) + "/" +
                       prefix + "-XXXXXX";
    char* made = ::mkdtemp(tmpl.data());
    return made ? std::string(made) : std::string();
}

int count_of(const std::string& text, const std::string& needle) {
    int n = 0;
    for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
    return n;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace tolvaro::testing
