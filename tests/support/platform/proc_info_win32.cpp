/*
 * Answers the same questions through Windows calls. Ports come from the system's TCP table and
 * executables from a process snapshot plus a path query for each entry. Arguments, environment and
 * working folder have no such query, so ProcessMemory finds the target's parameter block and
 * copies strings out of its address space. A process that cannot be opened or read gives an empty
 * result.
 */
#include "support/proc_info.hpp"

// winsock2 before windows.h, and both before the IP helper.
#include <winsock2.h>
#include <windows.h>

#include "common/platform/utf16_win32.hpp"
#include "common/platform/win32_handles.hpp"

#include <iphlpapi.h>
#include <shellapi.h>
#include <tlhelp32.h>
#include <winternl.h>

#include <cstddef>
#include <filesystem>
#include <memory>

namespace fs = std::filesystem;

namespace tolvaro::testing {
namespace {

using win32::UniqueHandle;

// The listening IPv4 sockets with their owners.
std::vector<MIB_TCPROW_OWNER_PID> listeners() {
    std::vector<MIB_TCPROW_OWNER_PID> rows;
    DWORD size = 0;
    std::vector<unsigned char> buffer;
    DWORD result = ERROR_INSUFFICIENT_BUFFER;
    // The first call passes no buffer and only learns the size. The table can grow between two
    // calls, so the size is asked for again, up to five tries in all.
    for (int attempt = 0; attempt < 5 && result == ERROR_INSUFFICIENT_BUFFER; ++attempt) {
        buffer.resize(size);
        result = GetExtendedTcpTable(buffer.empty() ? nullptr : buffer.data(), &size, FALSE, AF_INET,
                                     TCP_TABLE_OWNER_PID_LISTENER, 0);
    }
    if (result != NO_ERROR) return rows;
    const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer.data());
    rows.assign(table->table, table->table + table->dwNumEntries);
    return rows;
}

// The row keeps the port in network byte order: 8080 (0x1F90) is stored as 0x901F, and ntohs swaps
// it back.
std::uint16_t port_of(const MIB_TCPROW_OWNER_PID& row) { return ntohs(static_cast<u_short>(row.dwLocalPort)); }

// A path in one spelling: full, normalised, back-slashed, lower case.
std::wstring comparable(const std::wstring& path) {
    // Works on the text alone: "C:/Tools/../App/X.exe" becomes "c:\app\x.exe". Links are not
    // resolved, and a relative path stays relative.
    std::wstring out = fs::path(path).lexically_normal().make_preferred().wstring();
    if (!out.empty()) CharLowerBuffW(out.data(), static_cast<DWORD>(out.size()));
    return out;
}

std::wstring image_path(DWORD pid) {
    UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!process) return {};
    std::wstring path(32768, L'\0');
    // Goes in as the buffer's capacity and comes back as the path's length without the NUL, which
    // the resize below relies on.
    DWORD size = static_cast<DWORD>(path.size());
    if (!QueryFullProcessImageNameW(process.get(), 0, path.data(), &size)) return {};
    path.resize(size);
    return path;
}

// The parts of another process's RTL_USER_PROCESS_PARAMETERS that the tests
// read, at their x64 offsets (the SDK's winternl.h leaves them reserved).
constexpr std::size_t PEB_PROCESS_PARAMETERS = 0x20;
// This offset and the next lead to a UNICODE_STRING, while the environment's holds a bare pointer;
// that is why they are read by different methods.
constexpr std::size_t PARAMETERS_CURRENT_DIRECTORY = 0x38;
constexpr std::size_t PARAMETERS_COMMAND_LINE = 0x70;
constexpr std::size_t PARAMETERS_ENVIRONMENT = 0x80;

using QueryInformationProcess = NTSTATUS(NTAPI*)(HANDLE, PROCESSINFOCLASS, PVOID, ULONG, PULONG);

// Holds a process open for reading along with the address of its parameter block. That address
// stays 0 if any step of the constructor fails, and both readers then return an empty string.
class ProcessMemory {
public:
    explicit ProcessMemory(DWORD pid)
        : _process(OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pid)) {
        auto query = reinterpret_cast<QueryInformationProcess>(
            reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationProcess")));
        PROCESS_BASIC_INFORMATION basic{};
        if (!_process || !query ||
            query(_process.get(), ProcessBasicInformation, &basic, sizeof basic, nullptr) != 0)
            return;
        // The PEB address is valid only inside the other process, so it must be read through
        // ReadProcessMemory and never dereferenced here.
        _parameters = read_pointer(reinterpret_cast<std::uintptr_t>(basic.PebBaseAddress) + PEB_PROCESS_PARAMETERS);
    }

    bool ok() const { return _parameters != 0; }

    std::wstring parameter_string(std::size_t offset) {
        UNICODE_STRING text{};
        if (!ok() || !read(_parameters + offset, &text, sizeof text) || !text.Buffer) return {};
        // Length counts bytes and excludes any NUL: 22 bytes make 11 characters. Buffer, too, is
        // an address in the other process.
        std::wstring out(text.Length / sizeof(wchar_t), L'\0');
        if (!read(reinterpret_cast<std::uintptr_t>(text.Buffer), out.data(), text.Length)) return {};
        return out;
    }

    // The environment block up to its closing empty entry, read a page at a
    // time (a read across the end of its allocation fails).
    std::wstring environment_block() {
        std::uintptr_t at = ok() ? read_pointer(_parameters + PARAMETERS_ENVIRONMENT) : 0;
        std::wstring block;
        constexpr std::uintptr_t PAGE = 4096;
        while (at) {
            // Reads up to the next page boundary: from 0x1238 that is 4096 - 568 = 3528 bytes, and
            // whole pages after that.
            std::size_t bytes = PAGE - at % PAGE;
            std::wstring chunk(bytes / sizeof(wchar_t), L'\0');
            if (!read(at, chunk.data(), chunk.size() * sizeof(wchar_t))) break;
            block += chunk;
            // Searches everything gathered so far, since the two NULs may fall into different
            // chunks. For "A=1\0B=2\0\0" the pair starts at 7, and 8 characters are kept,
            // including the NUL that ends the last entry.
            if (auto end = block.find(std::wstring(2, L'\0')); end != std::wstring::npos) {
                block.resize(end + 1);
                return block;
            }
            at += chunk.size() * sizeof(wchar_t);
        }
        // A block whose end was not reached is dropped whole, not returned in part.
        return {};
    }

private:
    bool read(std::uintptr_t address, void* out, std::size_t size) {
        SIZE_T got = 0;
        // A partial copy counts as failure, so callers never see half-filled data.
        return ReadProcessMemory(_process.get(), reinterpret_cast<LPCVOID>(address), out, size, &got) && got == size;
    }
    std::uintptr_t read_pointer(std::uintptr_t address) {
        std::uintptr_t value = 0;
        return read(address, &value, sizeof value) ? value : 0;
    }

    UniqueHandle _process;
    std::uintptr_t _parameters = 0;
};

}  // namespace

bool port_listening(std::uint16_t port) {
    for (const auto& row : listeners())
        if (port_of(row) == port) return true;
    return false;
}

std::vector<ProcessId> pids_listening_on(std::uint16_t port) {
    std::vector<ProcessId> pids;
    for (const auto& row : listeners())
        if (port_of(row) == port && row.dwOwningPid) pids.push_back(row.dwOwningPid);
    return pids;
}

std::vector<ProcessId> pids_running(const std::string& exe_path) {
    std::vector<ProcessId> pids;
    if (exe_path.empty()) return pids;
    const std::wstring wanted = comparable(win32::to_utf16(exe_path));
    UniqueHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (snapshot.get() == INVALID_HANDLE_VALUE) return pids;
    PROCESSENTRY32W entry{};
    // Must be set before Process32FirstW, which fails otherwise.
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot.get(), &entry); more; more = Process32NextW(snapshot.get(), &entry)) {
        // The snapshot entry carries only a file name, so the full path is looked up by pid; a
        // process that refuses the query is skipped.
        std::wstring image = image_path(entry.th32ProcessID);
        if (!image.empty() && comparable(image) == wanted) pids.push_back(entry.th32ProcessID);
    }
    return pids;
}

std::vector<std::string> process_args(ProcessId pid) {
    std::vector<std::string> args;
    const std::wstring command_line = ProcessMemory(pid).parameter_string(PARAMETERS_COMMAND_LINE);
    // Needed because CommandLineToArgvW answers an empty string with the path of the current
    // executable, which would pass for the target's.
    if (command_line.empty()) return args;
    int count = 0;
    LPWSTR* split = CommandLineToArgvW(command_line.c_str(), &count);
    for (int i = 0; split && i < count; ++i) args.push_back(win32::to_utf8(split[i]));
    if (split) LocalFree(split);
    return args;
}

std::map<std::string, std::string> process_environment(ProcessId pid) {
    std::map<std::string, std::string> env;
    const std::wstring block = ProcessMemory(pid).environment_block();
    // Each step passes one entry and its NUL. Entries that start with "=" are left out of the
    // result.
    for (std::size_t at = 0; at < block.size() && block[at];) {
        std::wstring entry(block.c_str() + at);
        at += entry.size() + 1;
        auto eq = entry.find(L'=', 1);  // "=C:=C:\" entries start with '='
        if (eq != std::wstring::npos && entry.front() != L'=')
            env[win32::to_utf8(entry.substr(0, eq))] = win32::to_utf8(entry.substr(eq + 1));
    }
    return env;
}

std::string process_cwd(ProcessId pid) {
    std::wstring dir = ProcessMemory(pid).parameter_string(PARAMETERS_CURRENT_DIRECTORY);
    // "C:\" keeps its separator; every other folder is given with one more.
    if (dir.size() > 3 && (dir.back() == L'\\' || dir.back() == L'/')) dir.pop_back();
    return win32::to_utf8(dir);
}

std::string process_exe(ProcessId pid) { return win32::to_utf8(image_path(pid)); }

void kill_and_wait(ProcessId pid, int grace_ms) {
    // SYNCHRONIZE is what permits the wait below, needed because termination finishes
    // asynchronously. The open handle keeps naming the same process even if it exits meanwhile.
    UniqueHandle process(OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid));
    if (!process) return;
    TerminateProcess(process.get(), 1);
    WaitForSingleObject(process.get(), static_cast<DWORD>(grace_ms));
}

}  // namespace tolvaro::testing
