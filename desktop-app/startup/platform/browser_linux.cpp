/*
 * Finds xdg-open by walking PATH and starts it detached with the URL as an argument of its own, so
 * no shell interprets the URL.
 */
#include "startup/browser.hpp"

#include "startup/process_spawn.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string_view>

namespace tolvaro::process {
namespace {

// The full path of `program` on PATH, or "" (the starter runs no shell).
std::string find_on_path(std::string_view program) {
    const char* path = std::getenv("PATH");
    // An unset and an empty PATH both fall back to these folders.
    std::string_view dirs = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
    while (!dirs.empty()) {
        std::size_t colon = dirs.find(':');
        std::string dir(dirs.substr(0, colon));
        dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
        // Empty entries, as in "/usr/bin::/bin", are skipped, so the working directory is not
        // searched for them.
        if (dir.empty()) continue;
        std::string candidate = dir + "/" + std::string(program);
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
}

}  // namespace

bool open_browser(const std::string& url) {
    std::string opener = find_on_path("xdg-open");
    if (opener.empty()) return false;
    return process::spawn_detached({opener, url}, "", process::current_environment());
}

}  // namespace tolvaro::process
