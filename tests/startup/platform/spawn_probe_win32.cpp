// Started by the process-start tests: writes, as UTF-8, what it was given to
// the file named by its first argument: "cwd=<folder>", then "arg=<text>" for
// every further argument, then "env=<NAME=value>" for every variable. The
// file appears whole (written beside it, then renamed).
#include "common/platform/utf16_win32.hpp"

#include <windows.h>

#include <cwchar>
#include <string>

int wmain(int argc, wchar_t** argv) {
    if (argc < 2) return 2;
    std::wstring folder(32768, L'\0');
    folder.resize(GetCurrentDirectoryW(static_cast<DWORD>(folder.size()), folder.data()));
    std::string text = "cwd=" + tolvaro::win32::to_utf8(folder) + "\n";
    for (int i = 2; i < argc; ++i) text += "arg=" + tolvaro::win32::to_utf8(argv[i]) + "\n";
    LPWCH block = GetEnvironmentStringsW();
    for (LPWCH p = block; p && *p; p += wcslen(p) + 1) text += "env=" + tolvaro::win32::to_utf8(p) + "\n";
    if (block) FreeEnvironmentStringsW(block);

    const std::wstring target = argv[1], partial = target + L".partial";
    HANDLE file = CreateFileW(partial.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 3;
    DWORD written = 0;
    BOOL ok = WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    CloseHandle(file);
    return ok && MoveFileExW(partial.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING) ? 0 : 4;
}
