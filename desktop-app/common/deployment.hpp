#pragma once

#include <cstdlib>
#include <string>

namespace tolvaro {

// A deployment setting: the environment variable `name` when it is set and
// not empty, else the value the build supplied. Read on every call, so tests
// and deployments point services elsewhere without rebuilding.
inline std::string deployment_setting(const char* name, const std::string& build_default) {
    const char* value = std::getenv(name);
    return value && *value ? std::string(value) : build_default;
}

}  // namespace tolvaro
