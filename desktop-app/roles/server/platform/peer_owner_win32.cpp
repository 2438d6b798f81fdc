#include "roles/server/peer_owner.hpp"

// clang-format off: winsock2 before windows.h, iphlpapi after both
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
// clang-format on

#include <cstring>
#include <memory>
#include <vector>

namespace tolvaro::server::peer_owner {
namespace {

struct HandleCloser {
    void operator()(HANDLE handle) const {
        if (handle) ::CloseHandle(handle);
    }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

// The table grows between the size query and the read under load: a few tries.
constexpr int TABLE_READ_TRIES = 4;
constexpr DWORD TABLE_SLACK_BYTES = 16 * 1024;

// A table's rows as GetExtendedTcpTable gives them; empty when unreadable.
std::vector<char> read_table(ULONG family) {
    std::vector<char> buffer;
    DWORD size = 0;
    for (int i = 0; i < TABLE_READ_TRIES; ++i) {
        DWORD status = ::GetExtendedTcpTable(buffer.empty() ? nullptr : buffer.data(), &size, FALSE, family,
                                             TCP_TABLE_OWNER_PID_ALL, 0);
        if (status == NO_ERROR && !buffer.empty()) return buffer;
        if (status != ERROR_INSUFFICIENT_BUFFER && status != NO_ERROR) return {};
        size += TABLE_SLACK_BYTES;
        buffer.assign(size, 0);
    }
    return {};
}

std::uint16_t port_of(DWORD field) { return ntohs(static_cast<u_short>(field & 0xFFFF)); }

// The peer's row: its local end is the peer, its remote end the server. A
// peer socket that no longer holds a connection (TIME_WAIT and after) names
// no one. Nothing when no row matches.
struct PeerRow {
    DWORD pid = 0;
};

bool live_state(DWORD state) {
    return state != MIB_TCP_STATE_TIME_WAIT && state != MIB_TCP_STATE_CLOSED && state != MIB_TCP_STATE_DELETE_TCB;
}

std::optional<PeerRow> peer_row(const Endpoints& c, const std::vector<char>& v4, const std::vector<char>& v6) {
    if (!v4.empty()) {
        const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(v4.data());
        for (DWORD i = 0; i < table->dwNumEntries; ++i) {
            const MIB_TCPROW_OWNER_PID& row = table->table[i];
            if (live_state(row.dwState) && row.dwLocalAddr == c.peer_address && port_of(row.dwLocalPort) == c.peer_port &&
                row.dwRemoteAddr == c.local_address && port_of(row.dwRemotePort) == c.local_port)
                return PeerRow{row.dwOwningPid};
        }
    }
    if (!v6.empty()) {
        // A dual-stack client socket reaches the IPv4 server as ::ffff:a.b.c.d.
        auto mapped = [](std::uint32_t address) {
            UCHAR bytes[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
            std::memcpy(bytes + 12, &address, 4);
            return std::vector<UCHAR>(bytes, bytes + 16);
        };
        const auto peer = mapped(c.peer_address), ours = mapped(c.local_address);
        const auto* table = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(v6.data());
        for (DWORD i = 0; i < table->dwNumEntries; ++i) {
            const MIB_TCP6ROW_OWNER_PID& row = table->table[i];
            if (live_state(row.dwState) && std::memcmp(row.ucLocalAddr, peer.data(), 16) == 0 &&
                port_of(row.dwLocalPort) == c.peer_port && std::memcmp(row.ucRemoteAddr, ours.data(), 16) == 0 &&
                port_of(row.dwRemotePort) == c.local_port)
                return PeerRow{row.dwOwningPid};
        }
    }
    return std::nullopt;
}

// The token user of a process (ours when `process` is the current one).
std::vector<char> token_user(HANDLE process) {
    HANDLE raw = nullptr;
    if (!::OpenProcessToken(process, TOKEN_QUERY, &raw)) return {};
    UniqueHandle token(raw);
    DWORD size = 0;
    ::GetTokenInformation(raw, TokenUser, nullptr, 0, &size);
    if (size == 0) return {};
    std::vector<char> buffer(size);
    if (!::GetTokenInformation(raw, TokenUser, buffer.data(), size, &size)) return {};
    return buffer;
}

// Wine lists the connections but names no owner (every socket is the
// wineserver's, its rows say process 0), and reading its table costs tens of
// milliseconds or more while connections come and go. There, and only there,
// nothing beyond the accepted loopback connection can be known: the peer is
// taken for this user's (Wine's processes of one prefix run as one Unix
// user) and the table is not read.
bool table_names_no_owners() {
    static const bool wine = [] {
        HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
        return ntdll && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
    }();
    return wine;
}

}  // namespace

std::optional<Endpoints> endpoints_of(const net::Socket& connection) {
    sockaddr_in local{}, peer{};
    int local_len = sizeof local, peer_len = sizeof peer;
    auto s = static_cast<SOCKET>(connection.native());
    if (::getsockname(s, reinterpret_cast<sockaddr*>(&local), &local_len) != 0 || local.sin_family != AF_INET)
        return std::nullopt;
    if (::getpeername(s, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0 || peer.sin_family != AF_INET)
        return std::nullopt;
    return Endpoints{local.sin_addr.s_addr, ntohs(local.sin_port), peer.sin_addr.s_addr, ntohs(peer.sin_port)};
}

bool same_user(const Endpoints& connection) {
    if (table_names_no_owners()) return true;
    // The IPv6 table only for a client that is not in the IPv4 one.
    std::optional<PeerRow> row = peer_row(connection, read_table(AF_INET), {});
    if (!row) row = peer_row(connection, {}, read_table(AF_INET6));
    // Process 0 (the idle process) owns no connection on Windows: unknown.
    if (!row || row->pid == 0) return false;
    UniqueHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, row->pid));
    // Another user's process is usually closed to us: refused, as unknown.
    if (!process) return false;
    std::vector<char> theirs = token_user(process.get());
    static const std::vector<char> ours = token_user(::GetCurrentProcess());
    if (theirs.empty() || ours.empty()) return false;
    return ::EqualSid(reinterpret_cast<const TOKEN_USER*>(theirs.data())->User.Sid,
                      reinterpret_cast<const TOKEN_USER*>(ours.data())->User.Sid) != FALSE;
}

std::vector<std::optional<ProcessKey>> owning_processes(const std::vector<Endpoints>& connections) {
    std::vector<std::optional<ProcessKey>> out(connections.size());
    if (table_names_no_owners()) return out;
    std::vector<char> v4 = read_table(AF_INET), v6;
    for (std::size_t i = 0; i < connections.size(); ++i) {
        auto row = peer_row(connections[i], v4, {});
        if (!row) {
            if (v6.empty()) v6 = read_table(AF_INET6);
            row = peer_row(connections[i], {}, v6);
        }
        if (row && row->pid != 0) out[i] = row->pid;
    }
    return out;
}

}  // namespace tolvaro::server::peer_owner
