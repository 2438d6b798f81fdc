#include "startup/single_instance.hpp"

#include "net/platform/sock_diag_linux.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>

namespace tolvaro::single_instance {
namespace {

// A reply to a one-port, one-state query is a datagram or two, each waited
// for this long at most; a longer reply, or a busy table read through /proc,
// is cut off after these many.
constexpr int NETLINK_TIMEOUT_MS = 1000;
constexpr int MAX_REPLY_DATAGRAMS = 64;
constexpr std::size_t MAX_PROC_ROWS = 1 << 20;
constexpr char PROC_LISTEN_STATE[] = "0A";

bool is_lock_address(std::uint32_t address_be) { return address_be == ::htonl(INADDR_LOOPBACK); }

// The kernel's socket table through sock_diag, asked for listeners on the
// lock's port only; nothing when that interface cannot be used.
std::optional<bool> listener_by_sock_diag() {
    const net::sock_diag::Channel channel(NETLINK_TIMEOUT_MS * 1000L);
    net::sock_diag::TcpRequest request = net::sock_diag::tcp_request(AF_INET, 1U << TCP_LISTEN, NLM_F_DUMP);
    request.body.id.idiag_sport = ::htons(LOCK_PORT);
    if (!channel.send(request)) return std::nullopt;

    alignas(nlmsghdr) std::array<char, 16384> buffer;
    bool found = false;
    for (int datagrams = 0; datagrams < MAX_REPLY_DATAGRAMS; ++datagrams) {
        ssize_t n = channel.receive(buffer.data(), buffer.size());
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
    return found;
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
