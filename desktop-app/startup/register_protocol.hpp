#pragma once

#include <memory>
#include <string>
#include <vector>

namespace tolvaro::register_protocol {

// Keys below the current user's hive; no administrator rights needed.
inline constexpr const char* SCHEME_KEY = "Software\\Classes\\tolvaro";
inline constexpr const char* COMMAND_KEY = "Software\\Classes\\tolvaro\\shell\\open\\command";
inline constexpr const char* SCHEME_DESCRIPTION = "URL:Tolvaro Protocol";
inline constexpr const char* URL_PROTOCOL_VALUE = "URL Protocol";
inline constexpr const char* WARNING_PREFIX = "tolvaro:// protokol kaydı başarısız: ";

struct RegistryValue {
    std::string name;  // "" is the key's default value
    std::string data;  // written as REG_SZ
};

// Where the scheme's keys go: the per-user registry on Windows, their
// freedesktop form on Linux (platform/register_protocol_linux.hpp). Tests hand
// in a fake to see what would be written.
class SchemeRegistry {
public:
    virtual ~SchemeRegistry() = default;
    // False on a platform that has no URL-scheme registry.
    virtual bool available() const = 0;
    // Creates or opens `key` under HKEY_CURRENT_USER and sets `values` in
    // order; values written before a failure stay. False with `error` set.
    virtual bool write_key(const std::string& key, const std::vector<RegistryValue>& values,
                           std::string* error) = 0;
};

// This platform's registry.
std::unique_ptr<SchemeRegistry> platform_registry();

// "\"<exe_path>\" --protocol \"%1\"": the path stays one argument even with spaces.
std::string protocol_command_for(const std::string& exe_path);

// The command line for the running executable.
std::string _protocol_command();

// Writes the scheme's three values; true when all were written. A registry
// failure logs a warning through "register_protocol"; an unavailable
// registry returns false and logs nothing.
bool register_scheme(SchemeRegistry& registry, const std::string& command);

// Registers tolvaro:// for the running executable (false where the platform
// has no registry).
bool register_scheme();

}  // namespace tolvaro::register_protocol
