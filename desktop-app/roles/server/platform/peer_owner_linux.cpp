#include "roles/server/peer_owner.hpp"

#include "net/platform/sock_diag_linux.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tolvaro::server::peer_owner {
namespace {

// A peer socket as the kernel lists it (/proc/net/tcp, /proc/net/tcp6).
struct PeerRow {
    unsigned long uid = 0;
    unsigned long inode = 0;  // 0: no process holds the socket any more
};

// Socket inodes found in processes' descriptor tables, kept across look-ups
// (socket inodes are not reused soon); cleared when it grows past this.
constexpr std::size_t MAX_CACHED_INODES = 8192;
// Processes that held peers lately are searched before all of /proc.
constexpr std::size_t MAX_RECENT_PROCESSES = 8;

bool parse_hex(std::string_view text, std::uint32_t& out) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, 16);
    return ec == std::errc() && end == text.data() + text.size();
}

// "0100007F:1388" (tcp) or 32 hex digits and a port (tcp6); an IPv6 address
// counts only when it is an IPv4 one mapped (::ffff:a.b.c.d), since the
// server listens on IPv4. The kernel prints each 32-bit word of the address
// as the host reads it, so the word parsed equals the in-memory value.
bool parse_endpoint(std::string_view text, std::uint32_t& address, std::uint16_t& port) {
    std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) return false;
    std::string_view addr = text.substr(0, colon);
    std::uint32_t port_value = 0;
    if (!parse_hex(text.substr(colon + 1), port_value) || port_value > 0xFFFF) return false;
    port = static_cast<std::uint16_t>(port_value);
    if (addr.size() == 8) return parse_hex(addr, address);
    if (addr.size() != 32) return false;
    std::array<std::uint32_t, 4> words{};
    for (std::size_t i = 0; i < 4; ++i)
        if (!parse_hex(addr.substr(i * 8, 8), words[i])) return false;
    const unsigned char mapped_bytes[4] = {0, 0, 0xFF, 0xFF};
    std::uint32_t mapped_word = 0;
    std::memcpy(&mapped_word, mapped_bytes, sizeof mapped_word);
    if (words[0] != 0 || words[1] != 0 || words[2] != mapped_word) return false;
    address = words[3];
    return true;
}

// Every row whose local end is a peer of `ours` (the server's side), by the
// peer's address and port. A row without an inode (a socket in TIME_WAIT or
// one its process has closed) gives way to one with.
std::map<std::pair<std::uint32_t, std::uint16_t>, PeerRow> peer_rows(std::uint32_t our_address,
                                                                     std::uint16_t our_port) {
    std::map<std::pair<std::uint32_t, std::uint16_t>, PeerRow> rows;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // the column titles
        while (std::getline(in, line)) {
            // sl local rem st tx:rx tr:when retrnsmt uid timeout inode ...
            std::array<std::string_view, 10> fields;
            std::string_view rest = line;
            std::size_t count = 0;
            while (count < fields.size()) {
                std::size_t start = rest.find_first_not_of(' ');
                if (start == std::string_view::npos) break;
                rest.remove_prefix(start);
                std::size_t end = rest.find(' ');
                fields[count++] = rest.substr(0, end);
                rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
            }
            if (count < fields.size()) continue;
            std::uint32_t local_address = 0, remote_address = 0;
            std::uint16_t local_port = 0, remote_port = 0;
            if (!parse_endpoint(fields[1], local_address, local_port) ||
                !parse_endpoint(fields[2], remote_address, remote_port))
                continue;
            if (remote_address != our_address || remote_port != our_port) continue;
            PeerRow row;
            auto [uid_end, uid_ec] = std::from_chars(fields[7].data(), fields[7].data() + fields[7].size(), row.uid);
            auto [ino_end, ino_ec] =
                std::from_chars(fields[9].data(), fields[9].data() + fields[9].size(), row.inode);
            if (uid_ec != std::errc() || ino_ec != std::errc()) continue;
            PeerRow& slot = rows[{local_address, local_port}];
            if (slot.inode == 0) slot = row;
        }
    }
    return rows;
}

// The socket inode a descriptor link names ("socket:[12345]"), 0 for others.
unsigned long socket_inode(int dir_fd, const char* name) {
    char target[64];
    ssize_t n = ::readlinkat(dir_fd, name, target, sizeof target - 1);
    if (n <= 0) return 0;
    std::string_view text(target, static_cast<std::size_t>(n));
    constexpr std::string_view PREFIX = "socket:[";
    if (!text.starts_with(PREFIX) || !text.ends_with(']')) return 0;
    text = text.substr(PREFIX.size(), text.size() - PREFIX.size() - 1);
    unsigned long inode = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), inode);
    return ec == std::errc() && end == text.data() + text.size() ? inode : 0;
}

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// Records which of `wanted` the process `pid` holds; false when it could not
// be read (gone, or another user's and we are not allowed).
bool scan_process(ProcessKey pid, std::set<unsigned long>& wanted,
                  std::unordered_map<unsigned long, ProcessKey>& found) {
    std::string path = "/proc/" + std::to_string(pid) + "/fd";
    DirHandle dir(::opendir(path.c_str()));
    if (!dir) return false;
    int dir_fd = ::dirfd(dir.get());
    while (!wanted.empty()) {
        dirent* entry = ::readdir(dir.get());
        if (!entry) break;
        if (entry->d_name[0] == '.') continue;
        unsigned long inode = socket_inode(dir_fd, entry->d_name);
        if (inode != 0 && wanted.erase(inode)) found[inode] = pid;
    }
    return true;
}

struct InodeCache {
    std::mutex mutex;
    std::unordered_map<unsigned long, ProcessKey> owners;
    std::vector<ProcessKey> recent;  // most recent first
};

InodeCache& inode_cache() {
    static InodeCache cache;
    return cache;
}

void note_recent(InodeCache& cache, ProcessKey pid) {
    std::erase(cache.recent, pid);
    cache.recent.insert(cache.recent.begin(), pid);
    if (cache.recent.size() > MAX_RECENT_PROCESSES) cache.recent.pop_back();
}

// Finds the processes holding `wanted` (socket inodes): the cache, then the
// processes seen lately, then every process in /proc.
void find_holders(std::set<unsigned long> wanted, std::unordered_map<unsigned long, ProcessKey>& found) {
    InodeCache& cache = inode_cache();
    std::lock_guard lock(cache.mutex);
    for (auto it = wanted.begin(); it != wanted.end();) {
        if (auto hit = cache.owners.find(*it); hit != cache.owners.end()) {
            found[*it] = hit->second;
            it = wanted.erase(it);
        } else {
            ++it;
        }
    }
    std::set<ProcessKey> searched;
    for (ProcessKey pid : std::vector<ProcessKey>(cache.recent)) {
        if (wanted.empty()) break;
        searched.insert(pid);
        if (!scan_process(pid, wanted, found)) std::erase(cache.recent, pid);
    }
    if (!wanted.empty()) {
        DirHandle proc(::opendir("/proc"));
        while (proc && !wanted.empty()) {
            dirent* entry = ::readdir(proc.get());
            if (!entry) break;
            ProcessKey pid = 0;
            std::string_view name = entry->d_name;
            auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
            if (ec != std::errc() || end != name.data() + name.size() || searched.count(pid)) continue;
            scan_process(pid, wanted, found);
        }
    }
    if (cache.owners.size() + found.size() > MAX_CACHED_INODES) cache.owners.clear();
    for (const auto& [inode, pid] : found) {
        cache.owners[inode] = pid;
        note_recent(cache, pid);
    }
}

// Reading /proc/net/tcp walks the kernel's whole connection hash (some
// milliseconds even when nearly empty); the socket-diagnostics netlink call
// looks one connection up by its four-tuple instead. The files remain the
// way when that call is not there.
constexpr long DIAG_TIMEOUT_MICROSECONDS = 200'000;

enum class Diag { found, absent, unavailable };

// The peer socket as the kernel's socket diagnostics give it; `family` picks
// the IPv4 table or the IPv6 one (where a dual-stack client socket is).
Diag diag_lookup(const Endpoints& c, int family, PeerRow& row) {
    const net::sock_diag::Channel channel(DIAG_TIMEOUT_MICROSECONDS);
    net::sock_diag::TcpRequest request = net::sock_diag::tcp_request(family, ~0u);
    // The peer's socket: its source is the peer, its destination the server.
    request.body.id.idiag_sport = htons(c.peer_port);
    request.body.id.idiag_dport = htons(c.local_port);
    request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    if (family == AF_INET) {
        request.body.id.idiag_src[0] = c.peer_address;
        request.body.id.idiag_dst[0] = c.local_address;
    } else {
        request.body.id.idiag_src[2] = request.body.id.idiag_dst[2] = htonl(0xFFFF);
        request.body.id.idiag_src[3] = c.peer_address;
        request.body.id.idiag_dst[3] = c.local_address;
    }
    if (!channel.send(request)) return Diag::unavailable;
    alignas(nlmsghdr) char buffer[8192];
    ssize_t n = channel.receive(buffer, sizeof buffer);
    if (n < 0) return Diag::unavailable;
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, static_cast<unsigned>(n)); h = NLMSG_NEXT(h, n)) {
        if (h->nlmsg_type == NLMSG_ERROR) {
            const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
            // ENOENT: no such socket; anything else: the call cannot serve.
            return error->error == -ENOENT ? Diag::absent : Diag::unavailable;
        }
        if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
        const auto* msg = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
        row.uid = msg->idiag_uid;
        row.inode = msg->idiag_inode;
        return Diag::found;
    }
    return Diag::unavailable;
}

std::optional<PeerRow> row_of(const Endpoints& connection) {
    PeerRow row;
    Diag v4 = diag_lookup(connection, AF_INET, row);
    if (v4 == Diag::found) return row;
    if (v4 == Diag::absent) {
        Diag v6 = diag_lookup(connection, AF_INET6, row);
        if (v6 == Diag::found) return row;
        if (v6 == Diag::absent) return std::nullopt;
    }
    auto rows = peer_rows(connection.local_address, connection.local_port);
    auto it = rows.find({connection.peer_address, connection.peer_port});
    if (it == rows.end()) return std::nullopt;
    return it->second;
}

}  // namespace

std::optional<Endpoints> endpoints_of(const net::Socket& connection) {
    sockaddr_in local{}, peer{};
    socklen_t local_len = sizeof local, peer_len = sizeof peer;
    int fd = static_cast<int>(connection.native());
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0 || local.sin_family != AF_INET)
        return std::nullopt;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0 || peer.sin_family != AF_INET)
        return std::nullopt;
    return Endpoints{local.sin_addr.s_addr, ntohs(local.sin_port), peer.sin_addr.s_addr, ntohs(peer.sin_port)};
}

bool same_user(const Endpoints& connection) {
    std::optional<PeerRow> row = row_of(connection);
    // A socket no process holds (its owner closed it) proves no one.
    return row && row->inode != 0 && row->uid == static_cast<unsigned long>(::geteuid());
}

std::vector<std::optional<ProcessKey>> owning_processes(const std::vector<Endpoints>& connections) {
    std::vector<std::optional<ProcessKey>> out(connections.size());
    std::vector<unsigned long> inodes(connections.size(), 0);
    std::set<unsigned long> wanted;
    for (std::size_t i = 0; i < connections.size(); ++i) {
        std::optional<PeerRow> row = row_of(connections[i]);
        if (!row || row->inode == 0) continue;
        inodes[i] = row->inode;
        wanted.insert(inodes[i]);
    }
    if (wanted.empty()) return out;
    std::unordered_map<unsigned long, ProcessKey> found;
    find_holders(std::move(wanted), found);
    for (std::size_t i = 0; i < connections.size(); ++i)
        if (auto it = found.find(inodes[i]); inodes[i] != 0 && it != found.end()) out[i] = it->second;
    return out;
}

}  // namespace tolvaro::server::peer_owner
