// ChildProcess on Windows: CreateProcessW inside a job object of its own, so
// that terminate() reaches what the child started as well.
#include "support/test_process.hpp"

#include "common/platform/utf16_win32.hpp"
#include "common/platform/win32_handles.hpp"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <memory>
#include <type_traits>

namespace tolvaro::testing {
namespace {

using win32::UniqueHandle;
using win32::UniqueAttributeList;
using win32::quote_argument;

// This process's environment with the overrides applied, as a sorted block
// of NUL-ended "NAME=value" entries ("-NAME" with an empty value removes NAME).
std::wstring child_environment(const std::map<std::string, std::string>& overrides) {
    // Both halves count: {"-HOME", ""} removes HOME, while {"HOME", ""} keeps it as an empty
    // entry.
    auto is_removal = [](const std::string& name, const std::string& value) {
        return value.empty() && !name.empty() && name.front() == '-';
    };
    // Windows treats variable names without regard to case, so an override "PATH" must land on an
    // inherited "Path" instead of adding a second entry. The same ordering yields the sorted
    // block.
    std::map<std::wstring, std::wstring, decltype([](const std::wstring& a, const std::wstring& b) {
                 return _wcsicmp(a.c_str(), b.c_str()) < 0;
             })>
        entries;
    LPWCH block = GetEnvironmentStringsW();
    // Each step skips one string and its NUL; the empty string that closes the block ends the
    // loop, and a null block never enters it.
    for (LPWCH p = block; p && *p; p += wcslen(p) + 1) {
        std::wstring entry(p);
        auto eq = entry.find(L'=', 1);  // "=C:=C:\" entries start with '='
        if (eq != std::wstring::npos) entries[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    if (block) FreeEnvironmentStringsW(block);
    for (const auto& [name, value] : overrides) {
        if (is_removal(name, value)) entries.erase(win32::to_utf16(name.substr(1)));
        else entries[win32::to_utf16(name)] = win32::to_utf16(value);
    }
    std::wstring out;
    // The NUL is added as a character, so it stays inside the string: A=1 and B=2 become
    // "A=1\0B=2\0", and the extra NUL below closes the block.
    for (const auto& [name, value] : entries) out += name + L"=" + value + L'\0';
    out += L'\0';
    return out;
}

// Append-only access puts each write at the end of the file, so an existing log is extended, not
// overwritten. Failure comes back as INVALID_HANDLE_VALUE, not null.
HANDLE open_inheritable(const std::wstring& path, bool for_output) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    return CreateFileW(path.c_str(), for_output ? FILE_APPEND_DATA : GENERIC_READ,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherit,
                       for_output ? OPEN_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

// Each early return sets _status to 127 and assigns no process or job handle. On success the
// object owns both handles until _reset() closes them.
ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                           const std::string& cwd, const std::string& log_path) {
    if (argv.empty()) {
        _status = 127;
        return;
    }
    std::wstring command_line;
    for (const auto& arg : argv) command_line += (command_line.empty() ? L"" : L" ") + quote_argument(win32::to_utf16(arg));
    std::wstring environment = child_environment(env);
    const std::wstring folder = win32::to_utf16(cwd);

    // A relative log path names a file in the child's folder.
    std::wstring log = win32::to_utf16(log_path);
    // With cwd "C:\t", "out.txt" becomes "C:\t\out.txt"; a path with a colon or a leading slash is
    // used as given. Unjoined, it would be opened relative to this process's folder, not the
    // child's.
    if (!log.empty() && log.find(L':') == std::wstring::npos && log.front() != L'\\' && log.front() != L'/' &&
        !folder.empty())
        log = folder + L"\\" + log;
    // Without a log the output is discarded. Input is the null device in either case, so a child
    // that reads it meets end of file at once.
    UniqueHandle out(open_inheritable(log.empty() ? L"NUL" : log, true));
    UniqueHandle in(open_inheritable(L"NUL", false));
    if (out.get() == INVALID_HANDLE_VALUE || in.get() == INVALID_HANDLE_VALUE) {
        std::fprintf(stderr, "ChildProcess: cannot open the streams of %s\n", argv[0].c_str());
        _status = 127;
        return;
    }

    // Only the two stream handles are inherited, nothing else this process holds.
    HANDLE inherited[] = {out.get(), in.get()};
    // The first call is expected to fail; it only reports how many bytes the list needs.
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    auto storage = std::make_unique<unsigned char[]>(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.get());
    if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) {
        _status = 127;
        return;
    }
    // Declared after storage, so it is destroyed first, while the memory that holds the list still
    // exists.
    UniqueAttributeList list_owner(list);
    // The list keeps a pointer to the inherited array, not a copy, so the array has to outlive the
    // CreateProcessW call.
    UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited, nullptr,
                              nullptr);

    STARTUPINFOEXW startup{};
    // The size of the extended structure, which EXTENDED_STARTUPINFO_PRESENT announces; the plain
    // size would not match that flag.
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = in.get();
    startup.StartupInfo.hStdOutput = out.get();
    startup.StartupInfo.hStdError = out.get();
    startup.lpAttributeList = list;

    UniqueHandle job(CreateJobObjectW(nullptr, nullptr));
    PROCESS_INFORMATION info{};
    const std::wstring program = win32::to_utf16(argv[0]);
    // Started suspended so that it joins the job before running any code; a program it launched
    // earlier would stay outside. The command line is passed as writable memory because
    // CreateProcessW may modify it, and handle inheritance must be on for the handle list to work.
    if (!CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                        CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT |
                            CREATE_NO_WINDOW,
                        environment.data(), folder.empty() ? nullptr : folder.c_str(), &startup.StartupInfo, &info)) {
        // As a shell reports a program it cannot run; no process exists.
        std::fprintf(stderr, "ChildProcess: cannot start %s%s%s: error %lu\n", argv[0].c_str(),
                     cwd.empty() ? "" : " in ", cwd.c_str(), GetLastError());
        _status = 127;
        return;
    }
    UniqueHandle thread(info.hThread);
    // Without a job the child still runs, and terminate() falls back to ending that one process.
    if (job) AssignProcessToJobObject(job.get(), info.hProcess);
    ResumeThread(info.hThread);
    _pid = info.dwProcessId;
    _handle = reinterpret_cast<std::intptr_t>(info.hProcess);
    // release() hands the job over to this object; otherwise it would be closed on leaving the
    // constructor.
    _job = reinterpret_cast<std::intptr_t>(job.release());
}

// Closes handles only. The job has no kill-on-close limit, so the processes would keep running;
// callers therefore call terminate() first. _status is kept.
void ChildProcess::_reset() {
    if (_handle) CloseHandle(reinterpret_cast<HANDLE>(_handle));
    if (_job) CloseHandle(reinterpret_cast<HANDLE>(_job));
    _handle = _job = 0;
    _pid = 0;
}

ChildProcess::~ChildProcess() {
    terminate();
    _reset();
}

// The source is left without handles, so its destructor neither ends the child nor closes a handle
// twice.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : _pid(other._pid), _status(other._status), _handle(other._handle), _job(other._job) {
    other._pid = 0;
    other._handle = other._job = 0;
}

// Ends the child held so far before taking over the other one; the self check keeps an object from
// killing its own child.
ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        terminate();
        _reset();
        _pid = other._pid;
        _status = other._status;
        _handle = other._handle;
        _job = other._job;
        other._pid = 0;
        other._handle = other._job = 0;
    }
    return *this;
}

// Polls with a zero timeout instead of comparing the exit code with STILL_ACTIVE (259), which a
// program may also return. The first call that sees the exit stores the code and clears _pid, so
// later calls stop at the check above.
bool ChildProcess::running() {
    if (!_handle || !_pid) return false;
    if (WaitForSingleObject(reinterpret_cast<HANDLE>(_handle), 0) != WAIT_OBJECT_0) return true;
    DWORD code = 0;
    GetExitCodeProcess(reinterpret_cast<HANDLE>(_handle), &code);
    _status = static_cast<int>(code);
    _pid = 0;
    return false;
}

// Gives -1 if the child outlasts the timeout, otherwise its exit code, which running() records.
// Once _pid is 0 the stored status comes back without waiting.
int ChildProcess::wait(std::chrono::milliseconds timeout) {
    if (!_pid) return _status;
    if (_handle) WaitForSingleObject(reinterpret_cast<HANDLE>(_handle), static_cast<DWORD>(timeout.count()));
    return running() ? -1 : _status;
}

void ChildProcess::terminate() {
    if (!running()) return;
    // The whole job: programs it started go too, unless they broke away.
    if (!_job || !TerminateJobObject(reinterpret_cast<HANDLE>(_job), 1))
        TerminateProcess(reinterpret_cast<HANDLE>(_handle), 1);
    // Termination completes asynchronously; this wait lets running() record the exit code, 1 when
    // the kill took effect.
    wait(std::chrono::milliseconds(5000));
    _pid = 0;
}

// The system and the C runtime each hold an environment, so both are written. The last step must
// follow _wputenv_s, which also changes the system's copy.
void set_env(const std::string& name, const std::string& value) {
    const std::wstring wide_name = win32::to_utf16(name), wide_value = win32::to_utf16(value);
    SetEnvironmentVariableW(wide_name.c_str(), wide_value.c_str());
    _wputenv_s(wide_name.c_str(), wide_value.c_str());
    // An empty value removes the C runtime's copy; the system's keeps it, as POSIX does.
    if (value.empty()) SetEnvironmentVariableW(wide_name.c_str(), L"");
}

void unset_env(const std::string& name) {
    const std::wstring wide_name = win32::to_utf16(name);
    SetEnvironmentVariableW(wide_name.c_str(), nullptr);
    _wputenv_s(wide_name.c_str(), L"");
}

}  // namespace tolvaro::testing
