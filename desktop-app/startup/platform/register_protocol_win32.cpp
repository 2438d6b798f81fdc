/*
 * Writes the scheme's keys below HKEY_CURRENT_USER through the Win32 registry API.
 * platform_registry hands out the implementation; its write_key converts the UTF-8 key, names and
 * data to UTF-16, opens or creates the key and sets the values one by one. Failures, caught
 * exceptions included, come back as false with a message that error_text builds from the status
 * code or that the exception carries.
 */
#include "startup/register_protocol.hpp"

#include "common/platform/utf16_win32.hpp"

#include <windows.h>

#include <exception>
#include <memory>
#include <type_traits>

namespace tolvaro::register_protocol {
namespace {

struct KeyCloser {
    void operator()(HKEY key) const { RegCloseKey(key); }
};
using UniqueKey = std::unique_ptr<std::remove_pointer_t<HKEY>, KeyCloser>;

// Keys, names and data (the executable's path among them) are UTF-8 text.
std::wstring widen(const std::string& s) { return win32::to_utf16(s); }

std::string error_text(LSTATUS status) {
    wchar_t* buffer = nullptr;
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, static_cast<DWORD>(status), 0, reinterpret_cast<wchar_t*>(&buffer), 0,
                             nullptr);
    // FormatMessageW allocated this buffer, so LocalFree must release it; it is owned before the
    // strings below are built, whose allocations may throw.
    std::unique_ptr<wchar_t, decltype(&LocalFree)> owned(buffer, &LocalFree);
    std::string text = "error " + std::to_string(status);
    if (n > 0) {
        std::wstring message(buffer, n);
        while (!message.empty() && (message.back() == L'\r' || message.back() == L'\n' || message.back() == L' '))
            message.pop_back();
        // Status 5 on an English system reads "Access is denied. (error 5)"; without a system text
        // only "error 5" is left.
        text = win32::to_utf8(message) + " (" + text + ")";
    }
    return text;
}

class WindowsSchemeRegistry final : public SchemeRegistry {
public:
    bool available() const override { return true; }

    bool write_key(const std::string& key, const std::vector<RegistryValue>& values, std::string* error) override {
        try {
            // An existing key is opened and keeps the values not named in `values`; missing parent
            // keys are created on the way.
            HKEY raw = nullptr;
            LSTATUS status = RegCreateKeyExW(HKEY_CURRENT_USER, widen(key).c_str(), 0, nullptr,
                                             REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr, &raw, nullptr);
            if (status != ERROR_SUCCESS) {
                if (error) *error = "cannot open HKCU\\" + key + ": " + error_text(status);
                return false;
            }
            UniqueKey handle(raw);
            for (const auto& value : values) {
                // The 20 characters of "URL:Tolvaro Protocol" plus the NUL make 42 bytes, at two
                // bytes each.
                std::wstring name = widen(value.name), data = widen(value.data);
                // REG_SZ data is counted in bytes and includes the final NUL.
                status = RegSetValueExW(handle.get(), name.empty() ? nullptr : name.c_str(), 0, REG_SZ,
                                        reinterpret_cast<const BYTE*>(data.c_str()),
                                        static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
                if (status != ERROR_SUCCESS) {
                    if (error)
                        *error = "cannot set HKCU\\" + key + " [" + (value.name.empty() ? "(default)" : value.name) +
                                 "]: " + error_text(status);
                    return false;
                }
            }
            return true;
        } catch (const std::exception& e) {
            // A path that the code page cannot convert, or no memory.
            if (error) *error = e.what();
            return false;
        }
    }
};

}  // namespace

std::unique_ptr<SchemeRegistry> platform_registry() { return std::make_unique<WindowsSchemeRegistry>(); }

}  // namespace tolvaro::register_protocol
