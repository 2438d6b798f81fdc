#include "startup/single_instance.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <windows.h>

#include <vector>

namespace tolvaro::single_instance {

bool lock_held() {
    // The system's table of IPv4 listeners: read, never bound or connected to.
    std::vector<unsigned char> buffer;
    DWORD size = 0;
    DWORD status = ERROR_INSUFFICIENT_BUFFER;
    // The table may grow between the size query and the read: a few tries.
    for (int attempt = 0; attempt < 4 && status == ERROR_INSUFFICIENT_BUFFER; ++attempt) {
        buffer.resize(size);
        status = ::GetExtendedTcpTable(buffer.empty() ? nullptr : buffer.data(), &size, FALSE, AF_INET,
                                       TCP_TABLE_BASIC_LISTENER, 0);
    }
    if (status != NO_ERROR) return false;
    const auto* table = reinterpret_cast<const MIB_TCPTABLE*>(buffer.data());
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        const MIB_TCPROW& row = table->table[i];
        if (row.dwState == MIB_TCP_STATE_LISTEN && ::ntohs(static_cast<u_short>(row.dwLocalPort)) == LOCK_PORT &&
            row.dwLocalAddr == ::htonl(INADDR_LOOPBACK))
            return true;
    }
    return false;
}

}  // namespace tolvaro::single_instance
