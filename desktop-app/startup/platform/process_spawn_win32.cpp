#include "startup/process_spawn.hpp"

#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <utility>
#include <vector>

namespace tolvaro::process {
namespace {

std::wstring widen(const std::string& s) { return std::filesystem::path(s).wstring(); }

// Quotes one argument the way CommandLineToArgvW splits it back.
std::wstring quote_argument(const std::wstring& arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) return arg;
    std::wstring out = L"\"";
    size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
        } else if (c == L'"') {
            out.append(backslashes * 2 + 1, L'\\');
            out += c;
            backslashes = 0;
        } else {
            out.append(backslashes, L'\\');
            out += c;
            backslashes = 0;
        }
    }
    out.append(backslashes * 2, L'\\');
    return out + L"\"";
}

struct HandleCloser {
    void operator()(HANDLE h) const {
        if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

}  // namespace

Environment current_environment() {
    Environment env;
    LPWCH block = GetEnvironmentStringsW();
    for (LPWCH p = block; p && *p; p += wcslen(p) + 1) {
        std::wstring entry(p);
        auto eq = entry.find(L'=', 1);  // entries such as "=C:=C:\" start with '='
        if (eq != std::wstring::npos)
            env[std::filesystem::path(entry.substr(0, eq)).string()] =
                std::filesystem::path(entry.substr(eq + 1)).string();
    }
    if (block) FreeEnvironmentStringsW(block);
    return env;
}

bool spawn_detached(const std::vector<std::string>& argv, const std::string& cwd, const Environment& env,
                    std::string* error) {
    if (argv.empty()) {
        if (error) *error = "no program to start";
        return false;
    }
    std::wstring command_line;
    for (const auto& a : argv) {
        if (!command_line.empty()) command_line += L' ';
        command_line += quote_argument(widen(a));
    }
    // The block is sorted by name without regard to case, as Windows expects.
    std::vector<std::pair<std::wstring, std::wstring>> entries;
    for (const auto& [k, v] : env) entries.emplace_back(widen(k), widen(v));
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        return CompareStringOrdinal(a.first.c_str(), -1, b.first.c_str(), -1, TRUE) == CSTR_LESS_THAN;
    });
    std::wstring block;
    for (const auto& [k, v] : entries) block += k + L"=" + v + L'\0';
    block += L'\0';

    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    std::wstring app = widen(argv[0]), dir = widen(cwd);
    BOOL ok = CreateProcessW(app.c_str(), command_line.data(), nullptr, nullptr, FALSE,
                             CREATE_UNICODE_ENVIRONMENT | DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP, block.data(),
                             dir.empty() ? nullptr : dir.c_str(), &si, &pi);
    if (!ok) {
        if (error) *error = "cannot start " + argv[0] + ": error " + std::to_string(GetLastError());
        return false;
    }
    UniqueHandle process(pi.hProcess), thread(pi.hThread);
    return true;
}

}  // namespace tolvaro::process
