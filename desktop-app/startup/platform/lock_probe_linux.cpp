#include "startup/single_instance.hpp"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

namespace tolvaro::single_instance {
namespace {

// A reply to a one-port, one-state query is a message or two; a busy table
// read through /proc is cut off after this many rows.
constexpr int NETLINK_TIMEOUT_MS = 1000;
constexpr std::size_t MAX_PROC_ROWS = 1 << 20;
constexpr char PROC_LISTEN_STATE[] = "0A";

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

bool is_lock_address(std::uint32_t address_be) { return address_be == ::htonl(INADDR_LOOPBACK); }

// The kernel's socket table through sock_diag, asked for listeners on the
// lock's port only; nothing when that interface cannot be used.
std::optional<bool> listener_by_sock_diag() {
    Fd nl{::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)};
    if (nl.fd < 0) return std::nullopt;
    timeval tv{NETLINK_TIMEOUT_MS / 1000, (NETLINK_TIMEOUT_MS % 1000) * 1000};
    ::setsockopt(nl.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

    struct {
        nlmsghdr header;
        inet_diag_req_v2 body;
    } request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.body.sdiag_family = AF_INET;
    request.body.sdiag_protocol = IPPROTO_TCP;
    request.body.idiag_states = 1U << TCP_LISTEN;
    request.body.id.idiag_sport = ::htons(LOCK_PORT);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(nl.fd, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
        return std::nullopt;

    alignas(nlmsghdr) std::array<char, 16384> buffer;
    bool found = false;
    for (;;) {
        ssize_t n = ::recv(nl.fd, buffer.data(), buffer.size(), 0);
        if (n <= 0) return std::nullopt;
        int left = static_cast<int>(n);
        for (auto* msg = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(msg, left); msg = NLMSG_NEXT(msg, left)) {
            if (msg->nlmsg_type == NLMSG_DONE) return found;
            if (msg->nlmsg_type == NLMSG_ERROR) return std::nullopt;
            if (msg->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
            const auto* row = static_cast<const inet_diag_msg*>(NLMSG_DATA(msg));
            // The port filter is the kernel's; the state and the address are checked here too.
            if (row->idiag_state == TCP_LISTEN && ::ntohs(row->id.idiag_sport) == LOCK_PORT &&
                is_lock_address(row->id.idiag_src[0]))
                found = true;
        }
    }
}

// The same from /proc/net/tcp, where sock_diag is missing.
bool listener_by_proc() {
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);  // the column titles
    char wanted[16];
    // The kernel prints the address as the host reads the 32-bit word, the port in hex.
    std::snprintf(wanted, sizeof wanted, "%08X:%04X", static_cast<unsigned>(::htonl(INADDR_LOOPBACK)),
                  static_cast<unsigned>(LOCK_PORT));
    for (std::size_t rows = 0; rows < MAX_PROC_ROWS && std::getline(in, line); ++rows) {
        // sl local_address rem_address st ...
        char local[64], remote[64], state[8];
        if (std::sscanf(line.c_str(), "%*s %63s %63s %7s", local, remote, state) != 3) continue;
        if (std::strcmp(state, PROC_LISTEN_STATE) == 0 && std::strcmp(local, wanted) == 0) return true;
    }
    return false;
}

}  // namespace

bool lock_held() {
    if (auto answer = listener_by_sock_diag()) return *answer;
    return listener_by_proc();
}

}  // namespace tolvaro::single_instance
