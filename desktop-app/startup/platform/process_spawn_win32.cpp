/*
 * Starts detached programs on Windows with an explicit environment and chosen standard streams,
 * and keeps the log files behind such streams from growing without limit. A starter opens a log as
 * an OutputFile, which rotates a full one first, and passes it to spawn_detached, which gives the
 * program its own inheritable copy. The running program then calls keep_output_file_bounded, which
 * finds the standard streams that write to that file and looks at it again at each interval from a
 * background thread. Text is UTF-8 at the interface and UTF-16 towards Windows.
 */
#include "startup/process_spawn.hpp"

#include "common/platform/utf16_win32.hpp"
#include "common/platform/win32_handles.hpp"

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cwchar>
#include <filesystem>
#include <memory>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace tolvaro::process {
namespace {

using win32::UniqueHandle;
using win32::UniqueAttributeList;
using win32::quote_argument;

// One older generation is kept: "app.log" becomes "app.log.1" and replaces an earlier "app.log.1",
// so a log and its predecessor together take roughly twice the limit.
constexpr const wchar_t* ROTATED_SUFFIX = L".1";
// Every opener allows deletion, so a running role's log file can be renamed.
constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Takes the code as a parameter because the calls made in here may overwrite the thread's last
// error. When Windows has no text for the code, the result ends after the number, as in "what:
// error 5".
std::string error_text(const std::string& what, DWORD code) {
    wchar_t* buffer = nullptr;
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, 0, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
    std::wstring message = n && buffer ? std::wstring(buffer, n) : std::wstring();
    if (buffer) LocalFree(buffer);
    // System messages end in a line break, which would otherwise split the one-line text before
    // the closing parenthesis.
    while (!message.empty() && (message.back() == L'\r' || message.back() == L'\n' || message.back() == L' '))
        message.pop_back();
    return what + ": error " + std::to_string(code) + (message.empty() ? "" : " (" + win32::to_utf8(message) + ")");
}

// Opens a disk file for appending, creating it and its folder; not inheritable.
UniqueHandle open_appending(const std::wstring& path, std::string* error) {
    std::error_code ec;
    // A failure here is not reported on its own: without the folder, CreateFileW fails next and
    // supplies the error.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    // Append access without general write access makes each write land at the current end of the
    // file, so output and error, or two processes, do not overwrite each other. OPEN_ALWAYS keeps
    // existing content.
    HANDLE h = CreateFileW(path.c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE, SHARE_ALL, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        if (error) *error = error_text("cannot open " + win32::to_utf8(path), GetLastError());
        return nullptr;
    }
    // Owns the handle before the type check, so the early return below closes it.
    UniqueHandle file(h);
    if (GetFileType(h) != FILE_TYPE_DISK) {
        if (error) *error = "cannot open " + win32::to_utf8(path) + ": not a regular file";
        return nullptr;
    }
    return file;
}

// Volume serial and file index identify the file itself, not its name, so a handle still matches
// its file after a rename. The size is left out of the comparison because a log grows between two
// looks.
struct FileIdentity {
    DWORD volume = 0, index_high = 0, index_low = 0;
    ULONGLONG size = 0;
    bool same_file(const FileIdentity& other) const {
        return volume == other.volume && index_high == other.index_high && index_low == other.index_low;
    }
};

std::optional<FileIdentity> identity_of(HANDLE h) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!h || h == INVALID_HANDLE_VALUE || GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &info))
        return std::nullopt;
    // The size arrives in two 32-bit halves: high 1 and low 5 give 4294967296 + 5 = 4294967301
    // bytes.
    return FileIdentity{info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow,
                        (static_cast<ULONGLONG>(info.nFileSizeHigh) << 32) | info.nFileSizeLow};
}

// The file that `path` names now, if any.
std::optional<FileIdentity> identity_of(const std::wstring& path) {
    UniqueHandle h(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, SHARE_ALL, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
    if (h.get() == INVALID_HANDLE_VALUE) return std::nullopt;
    return identity_of(h.get());
}

// Points the C runtime's descriptor and the process's standard handle of
// `which` at `file`.
void redirect_standard(DWORD which, HANDLE file) {
    // Each stream gets its own duplicate, so the caller can close `file` afterwards. On a failure
    // before _dup2 the stream simply keeps its old target.
    HANDLE copy = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), file, GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS))
        return;
    // From here the descriptor owns `copy`: _close releases both, and CloseHandle is right only
    // when this call fails.
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(copy), _O_APPEND | _O_TEXT);
    if (fd == -1) {
        CloseHandle(copy);
        return;
    }
    const int target = which == STD_OUTPUT_HANDLE ? 1 : 2;
    // _dup2 closes the target's previous handle, so the process's standard handle must be moved to
    // the new one. Otherwise GetStdHandle would return a closed handle, and the next bound_once
    // could not identify the stream.
    if (_dup2(fd, target) == 0) SetStdHandle(which, reinterpret_cast<HANDLE>(_get_osfhandle(target)));
    _close(fd);
}

// One look at a running role's log file behind the standard handles `which`.
void bound_once(const std::wstring& path, const std::vector<DWORD>& which, std::uintmax_t max_bytes) {
    // The first stream stands for all, since they were chosen for writing to the same file.
    auto current = identity_of(GetStdHandle(which.front()));
    if (!current) return;
    auto named = identity_of(path);
    const bool still_named = named && named->same_file(*current);
    // The limit itself counts as full: with max_bytes 1000, a file of 999 bytes stays and one of
    // 1000 is rotated.
    if (still_named && current->size < max_bytes) return;
    // Full: rotate. Not named any more (another starter rotated it, or the
    // user removed it): only follow the name, never rotate someone else's file.
    if (still_named && !MoveFileExW(path.c_str(), (path + ROTATED_SUFFIX).c_str(), MOVEFILE_REPLACE_EXISTING))
        return;  // the next look retries
    // After the rename the streams still write to the renamed file. If opening fails here, output
    // goes on there, and the next look finds the name missing or changed and tries again without
    // rotating.
    UniqueHandle fresh = open_appending(path, nullptr);
    if (!fresh) return;
    for (DWORD w : which) redirect_standard(w, fresh.get());
}

}  // namespace

Environment current_environment() {
    Environment env;
    LPWCH block = GetEnvironmentStringsW();
    // The block is a run of zero-terminated strings closed by an empty one; the extra 1 steps over
    // each terminator.
    for (LPWCH p = block; p && *p; p += wcslen(p) + 1) {
        std::wstring entry(p);
        // Searching from index 1 splits that example at its second '=', into the name "=C:" and
        // the value "C:\".
        auto eq = entry.find(L'=', 1);  // entries such as "=C:=C:\" start with '='
        if (eq != std::wstring::npos) env[win32::to_utf8(entry.substr(0, eq))] = win32::to_utf8(entry.substr(eq + 1));
    }
    if (block) FreeEnvironmentStringsW(block);
    return env;
}

std::optional<OutputFile> OutputFile::open(const std::string& path, std::uintmax_t max_bytes, std::string* error) {
    const std::wstring wpath = win32::to_utf16(path);
    WIN32_FILE_ATTRIBUTE_DATA data{};
    // A failed rename (the older file held open elsewhere) leaves the file to
    // grow until the running role's own look succeeds: better than losing its output.
    if (GetFileAttributesExW(wpath.c_str(), GetFileExInfoStandard, &data) &&
        !(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
        ((static_cast<ULONGLONG>(data.nFileSizeHigh) << 32) | data.nFileSizeLow) >= max_bytes)
        MoveFileExW(wpath.c_str(), (wpath + ROTATED_SUFFIX).c_str(), MOVEFILE_REPLACE_EXISTING);
    UniqueHandle file = open_appending(wpath, error);
    if (!file) return std::nullopt;
    // release() passes ownership on, so the handle is closed by OutputFile and not by `file`.
    return OutputFile(reinterpret_cast<std::intptr_t>(file.release()));
}

OutputFile::OutputFile(OutputFile&& other) noexcept : _native(other._native) { other._native = -1; }

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
    // Without this check, a self-move would close the file and leave the object empty.
    if (this != &other) {
        if (_native != -1) CloseHandle(reinterpret_cast<HANDLE>(_native));
        _native = other._native;
        other._native = -1;
    }
    return *this;
}

OutputFile::~OutputFile() {
    if (_native != -1) CloseHandle(reinterpret_cast<HANDLE>(_native));
}

bool spawn_detached(const std::vector<std::string>& argv, const std::string& cwd, const Environment& env,
                    std::string* error) {
    return spawn_detached(argv, cwd, env, nullptr, error);
}

bool spawn_detached(const std::vector<std::string>& argv, const std::string& cwd, const Environment& env,
                    const OutputFile* output, std::string* error) {
    if (argv.empty()) {
        if (error) *error = "no program to start";
        return false;
    }
    std::wstring command_line;
    for (const auto& a : argv) {
        if (!command_line.empty()) command_line += L' ';
        command_line += quote_argument(win32::to_utf16(a));
    }
    // The block is sorted by name without regard to case, as Windows expects.
    std::vector<std::pair<std::wstring, std::wstring>> entries;
    for (const auto& [k, v] : env) entries.emplace_back(win32::to_utf16(k), win32::to_utf16(v));
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        return CompareStringOrdinal(a.first.c_str(), -1, b.first.c_str(), -1, TRUE) == CSTR_LESS_THAN;
    });
    std::wstring block;
    // A=1 and B=2 become "A=1", zero, "B=2", zero, and the zero added below ends the block.
    for (const auto& [k, v] : entries) block += k + L"=" + v + L'\0';
    block += L'\0';

    // The program's standard handles: the null device for input, `output`
    // (else the null device) for output and error. Inheritable copies, handed
    // over through an explicit list so that no other handle of ours leaks.
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    UniqueHandle null_device(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                         &inheritable, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (null_device.get() == INVALID_HANDLE_VALUE) {
        if (error) *error = error_text("cannot open the null device", GetLastError());
        return false;
    }
    UniqueHandle output_copy;
    if (output) {
        HANDLE copy = nullptr;
        // The caller's OutputFile stays not inheritable and remains the caller's to close; only
        // this copy is made inheritable.
        if (!DuplicateHandle(GetCurrentProcess(), reinterpret_cast<HANDLE>(output->native()), GetCurrentProcess(),
                             &copy, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
            if (error) *error = error_text("cannot hand over the output file", GetLastError());
            return false;
        }
        output_copy.reset(copy);
    }
    HANDLE out = output_copy ? output_copy.get() : null_device.get();
    // With no output file the null device serves all three streams but is listed once.
    std::vector<HANDLE> handed_over{null_device.get()};
    if (output_copy) handed_over.push_back(output_copy.get());

    SIZE_T list_size = 0;
    // This call is expected to fail: it only reports how many bytes the list needs.
    InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
    std::vector<char> list_storage(list_size);
    auto* raw_list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_storage.data());
    if (!InitializeProcThreadAttributeList(raw_list, 1, 0, &list_size)) {
        if (error) *error = error_text("cannot start " + argv[0], GetLastError());
        return false;
    }
    // Declared after `list_storage` and `handed_over`, so the list is destroyed before the memory
    // it lies in and the handle array it points to.
    UniqueAttributeList attributes(raw_list);
    if (!UpdateProcThreadAttribute(raw_list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handed_over.data(),
                                   handed_over.size() * sizeof(HANDLE), nullptr, nullptr)) {
        if (error) *error = error_text("cannot start " + argv[0], GetLastError());
        return false;
    }

    STARTUPINFOEXW si{};
    si.StartupInfo.cb = static_cast<DWORD>(sizeof si);
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = null_device.get();
    si.StartupInfo.hStdOutput = out;
    si.StartupInfo.hStdError = out;
    si.lpAttributeList = raw_list;
    PROCESS_INFORMATION pi{};
    std::wstring app = win32::to_utf16(argv[0]), dir = win32::to_utf16(cwd);
    // Inheritance must be on for the handle list to work, and the list then narrows it to the
    // handles named there. CreateProcessW may write to the command line, hence the mutable buffer.
    // As the program is named separately, the search path is not consulted for argv[0].
    BOOL ok = CreateProcessW(app.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                             CREATE_UNICODE_ENVIRONMENT | DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP |
                                 EXTENDED_STARTUPINFO_PRESENT,
                             block.data(), dir.empty() ? nullptr : dir.c_str(), &si.StartupInfo, &pi);
    if (!ok) {
        if (error) *error = error_text("cannot start " + argv[0], GetLastError());
        return false;
    }
    // Closing both handles does not end the program. Success means that the process was created,
    // not that it went on to run well.
    UniqueHandle process(pi.hProcess), thread(pi.hThread);
    return true;
}

// Returns false, and starts no thread, when `path` cannot be identified or neither standard stream
// writes to it, as when output goes to a console. A stream that points elsewhere is never
// redirected.
bool keep_output_file_bounded(const std::string& path, std::uintmax_t max_bytes, std::chrono::milliseconds interval) {
    const std::wstring wpath = win32::to_utf16(path);
    auto named = identity_of(wpath);
    if (!named) return false;
    std::vector<DWORD> which;
    for (DWORD w : {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
        auto stream = identity_of(GetStdHandle(w));
        if (stream && stream->same_file(*named)) which.push_back(w);
    }
    if (which.empty()) return false;
    // The first look happens before returning, so a log that is already full does not wait for one
    // interval.
    bound_once(wpath, which, max_bytes);
    // Detached and owning copies of what it uses: it may still run while the
    // process exits, and then touches nothing that exit destroys.
    std::thread([wpath, which, max_bytes, interval] {
        for (;;) {
            std::this_thread::sleep_for(interval);
            bound_once(wpath, which, max_bytes);
        }
    }).detach();
    return true;
}

// Windows has no SIGPIPE: a write to a closed pipe already fails with an error.
void ignore_broken_pipes() {}

}  // namespace tolvaro::process
