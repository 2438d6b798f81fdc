#include "startup/register_protocol.hpp"

#include "common/logging.hpp"
#include "startup/runtime_paths.hpp"

namespace tolvaro::register_protocol {
namespace {

const logging::Logger LOG("register_protocol");

}  // namespace

std::string protocol_command_for(const std::string& exe_path) {
    // Windows paths cannot hold a double quote, so plain quoting is exact.
    return "\"" + exe_path + "\" --protocol \"%1\"";
}

std::string _protocol_command() { return protocol_command_for(runtime_paths::executable_path()); }

bool register_scheme(SchemeRegistry& registry, const std::string& command) {
    if (!registry.available()) return false;
    const std::vector<RegistryValue> scheme_values{{"", SCHEME_DESCRIPTION}, {URL_PROTOCOL_VALUE, ""}};
    const std::vector<RegistryValue> command_values{{"", command}};
    std::string error;
    if (!registry.write_key(SCHEME_KEY, scheme_values, &error) ||
        !registry.write_key(COMMAND_KEY, command_values, &error)) {
        LOG.warning(WARNING_PREFIX + error);
        return false;
    }
    return true;
}

bool register_scheme() {
    auto registry = platform_registry();
    // A platform without a scheme registry has nothing to write; the command is not even built.
    if (!registry->available()) return false;
    return register_scheme(*registry, _protocol_command());
}

}  // namespace tolvaro::register_protocol
