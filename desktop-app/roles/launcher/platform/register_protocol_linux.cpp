#include "roles/launcher/register_protocol.hpp"

namespace tolvaro::register_protocol {
namespace {

// Desktop entries for URL schemes belong to the installer here; the program
// itself registers nothing.
class NoSchemeRegistry final : public SchemeRegistry {
public:
    bool available() const override { return false; }
    bool write_key(const std::string&, const std::vector<RegistryValue>&, std::string* error) override {
        if (error) *error = "no URL-scheme registry on this platform";
        return false;
    }
};

}  // namespace

std::unique_ptr<SchemeRegistry> platform_registry() { return std::make_unique<NoSchemeRegistry>(); }

}  // namespace tolvaro::register_protocol
