// The scheme registration against the real per-user registry. The values are
// read back from HKCU\Software\Classes itself: Wine does not merge that key
// into HKEY_CLASSES_ROOT, as Windows does.
#include "startup/register_protocol.hpp"

#include "common/platform/utf16_win32.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <windows.h>

#include <optional>
#include <string>

namespace rp = tolvaro::register_protocol;
using tolvaro::win32::to_utf16;
using tolvaro::win32::to_utf8;

namespace {

// A REG_SZ value under HKEY_CURRENT_USER, as UTF-8; nothing when absent or of another type.
std::optional<std::string> read_value(const std::string& key, const std::string& name) {
    const std::wstring wide_key = to_utf16(key), wide_name = to_utf16(name);
    DWORD type = 0, size = 0;
    if (RegGetValueW(HKEY_CURRENT_USER, wide_key.c_str(), wide_name.c_str(), RRF_RT_ANY, &type, nullptr, &size) !=
            ERROR_SUCCESS ||
        type != REG_SZ)
        return std::nullopt;
    std::wstring data(size / sizeof(wchar_t), L'\0');
    if (RegGetValueW(HKEY_CURRENT_USER, wide_key.c_str(), wide_name.c_str(), RRF_RT_REG_SZ, nullptr, data.data(),
                     &size) != ERROR_SUCCESS)
        return std::nullopt;
    data.resize(size / sizeof(wchar_t));
    while (!data.empty() && data.back() == L'\0') data.pop_back();
    return to_utf8(data);
}

bool write_value(const std::string& key, const std::string& name, const std::string& data) {
    const std::wstring value = to_utf16(data);
    return RegSetKeyValueW(HKEY_CURRENT_USER, to_utf16(key).c_str(), to_utf16(name).c_str(), REG_SZ, value.c_str(),
                           static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
}

std::string own_executable() {
    wchar_t buffer[32768];
    DWORD n = GetModuleFileNameW(nullptr, buffer, 32768);
    return to_utf8(std::wstring(buffer, n));
}

class RegistryScheme : public ::testing::Test {
protected:
    void SetUp() override { RegDeleteTreeW(HKEY_CURRENT_USER, to_utf16(rp::SCHEME_KEY).c_str()); }
    void TearDown() override { RegDeleteTreeW(HKEY_CURRENT_USER, to_utf16(rp::SCHEME_KEY).c_str()); }
};

}  // namespace

TEST_F(RegistryScheme, RegisterWritesTheThreeValuesForTheRunningExecutable) {
    tolvaro::testing::LogCapture log;
    ASSERT_TRUE(rp::register_scheme());
    EXPECT_EQ(read_value(rp::SCHEME_KEY, ""), "URL:Tolvaro Protocol");
    EXPECT_EQ(read_value(rp::SCHEME_KEY, "URL Protocol"), "");
    EXPECT_EQ(read_value(rp::COMMAND_KEY, ""), "\"" + own_executable() + "\" --protocol \"%1\"");
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(RegistryScheme, OtherValuesSurviveAndTheCommandIsReplacedLetterForLetter) {
    const std::string scheme_icon = std::string(rp::SCHEME_KEY) + "\\DefaultIcon";
    ASSERT_TRUE(write_value(rp::SCHEME_KEY, "EditFlags", "2"));
    ASSERT_TRUE(write_value(scheme_icon, "", "icon.ico"));
    ASSERT_TRUE(rp::register_scheme(*rp::platform_registry(), rp::protocol_command_for(R"(C:\Old\tolvaro.exe)")));

    // A Turkish user's folder: the letters must arrive as themselves, not as
    // what the ANSI code page makes of them.
    const std::string moved = rp::protocol_command_for(
        "C:\\Kullan\xC4\xB1" "c\xC4\xB1lar\\\xC3\x87" "a\xC4\x9Fr\xC4\xB1 \xC3\x96zt\xC3\xBCrk\\Tolvaro\\tolvaro.exe");
    ASSERT_TRUE(rp::register_scheme(*rp::platform_registry(), moved));
    EXPECT_EQ(read_value(rp::COMMAND_KEY, ""), moved);
    EXPECT_EQ(read_value(rp::SCHEME_KEY, ""), "URL:Tolvaro Protocol");
    EXPECT_EQ(read_value(rp::SCHEME_KEY, "EditFlags"), "2");
    EXPECT_EQ(read_value(scheme_icon, ""), "icon.ico");

    // The wide form in the registry is the UTF-16 of the UTF-8 text.
    std::wstring wide(512, L'\0');
    DWORD size = static_cast<DWORD>(wide.size() * sizeof(wchar_t));
    ASSERT_EQ(RegGetValueW(HKEY_CURRENT_USER, to_utf16(rp::COMMAND_KEY).c_str(), L"", RRF_RT_REG_SZ, nullptr,
                           wide.data(), &size),
              ERROR_SUCCESS);
    wide.resize(size / sizeof(wchar_t) - 1);
    EXPECT_EQ(wide, L"\"C:\\Kullan\u0131c\u0131lar\\\u00C7a\u011Fr\u0131 \u00D6zt\u00FCrk\\Tolvaro\\tolvaro.exe\" "
                    L"--protocol \"%1\"");
}
