/*
 * Answers where the running program and the user's home are, and reads environment variables, by
 * way of /proc, the password database and getenv.
 */
#include "startup/runtime_paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace tolvaro::runtime_paths {

std::string executable_path() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : path.string();
}

std::string home_dir() {
    // An empty HOME counts as unset.
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return "/";
}

std::string environment_value(const char* name) {
    const char* value = std::getenv(name);
    // Unset and empty look the same to the caller.
    return value ? value : "";
}

}  // namespace tolvaro::runtime_paths
