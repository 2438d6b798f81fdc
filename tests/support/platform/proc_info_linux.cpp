/*
 * Answers questions about ports and processes by reading /proc. To find who listens on a port it
 * joins two views: the TCP table gives the inodes of the listening sockets, and the descriptor
 * links of each process show who holds one. A link or file that cannot be read comes out as an
 * empty string or list, so an empty answer can also mean that access was denied or the process has
 * gone.
 */
#include "support/proc_info.hpp"

#include "support/test_process.hpp"

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace tolvaro::testing {
namespace {

// Inodes of TCP sockets on local `port` (in LISTEN state only, unless
// `any_state`), from /proc/net/tcp.
std::vector<std::string> socket_inodes(std::uint16_t port, bool any_state) {
    std::vector<std::string> inodes;
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        auto colon = local.find(':');
        if (colon == std::string::npos || (!any_state && state != "0A")) continue;
        // The table writes ports in hexadecimal: "0100007F:1F90" is port 8080. The address part is
        // not compared, so a listener on another local address matches too.
        if (std::stoul(local.substr(colon + 1), nullptr, 16) == port) inodes.push_back(inode);
    }
    return inodes;
}

// The program name stands in parentheses and may itself contain ")", so the state letter is sought
// after the last one: "42 (a) b) Z 1" gives Z. Empty content means the process has gone and counts
// as a zombie.
bool is_zombie(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto paren = content.rfind(')');
    return content.empty() || (paren != std::string::npos && paren + 2 < content.size() && content[paren + 2] == 'Z');
}

std::vector<std::string> nul_separated(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::string> parts;
    std::string part;
    while (std::getline(in, part, '\0')) parts.push_back(part);
    return parts;
}

std::vector<pid_t> all_pids() {
    std::vector<pid_t> pids;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename().string();
        if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos) pids.push_back(std::stoi(name));
    }
    return pids;
}

std::vector<std::string> listening_inodes(std::uint16_t port) { return socket_inodes(port, false); }

}  // namespace

bool port_listening(std::uint16_t port) { return !listening_inodes(port).empty(); }

std::vector<pid_t> pids_listening_on(std::uint16_t port) {
    std::vector<pid_t> pids;
    auto inodes = listening_inodes(port);
    if (inodes.empty()) return pids;
    for (pid_t pid : all_pids()) {
        std::error_code ec;
        // With the error code, a descriptor folder that may not be opened gives an empty range
        // instead of an exception. After a fork several processes can hold the same socket; each
        // is listed, and the break keeps a process from appearing twice.
        for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
            std::string target = fs::read_symlink(fd.path(), ec).string();
            bool match = false;
            for (const auto& inode : inodes) match = match || target == "socket:[" + inode + "]";
            if (match) {
                pids.push_back(pid);
                break;
            }
        }
    }
    return pids;
}

std::vector<pid_t> pids_running(const std::string& exe_path) {
    std::vector<pid_t> pids;
    // Kernel threads have no readable executable: "" would name them all.
    if (exe_path.empty()) return pids;
    for (pid_t pid : all_pids())
        if (process_exe(pid) == exe_path && !is_zombie(pid)) pids.push_back(pid);
    return pids;
}

std::vector<std::string> process_args(pid_t pid) { return nul_separated("/proc/" + std::to_string(pid) + "/cmdline"); }

std::map<std::string, std::string> process_environment(pid_t pid) {
    std::map<std::string, std::string> env;
    for (const auto& entry : nul_separated("/proc/" + std::to_string(pid) + "/environ")) {
        auto eq = entry.find('=');
        // Splits at the first "=", so "A=b=c" gives A the value "b=c"; entries without one are
        // dropped.
        if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    return env;
}

std::string process_cwd(pid_t pid) {
    std::error_code ec;
    return fs::read_symlink("/proc/" + std::to_string(pid) + "/cwd", ec).string();
}

std::string process_exe(pid_t pid) {
    std::error_code ec;
    return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
}

void kill_and_wait(pid_t pid, int grace_ms) {
    // Signal 0 delivers nothing and only probes the pid. A zombie still answers it until its
    // parent reaps it, hence the second test.
    auto gone = [pid] { return ::kill(pid, 0) != 0 || is_zombie(pid); };
    ::kill(pid, SIGTERM);
    // Each wait gets the full grace period, so a stubborn process can take up to twice grace_ms.
    if (!wait_until(gone, std::chrono::milliseconds(grace_ms))) {
        ::kill(pid, SIGKILL);
        wait_until(gone, std::chrono::milliseconds(grace_ms));
    }
}

}  // namespace tolvaro::testing
