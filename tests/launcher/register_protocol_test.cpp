/*
 * Checks the command text and the registry writes of the scheme registration without touching a
 * real registry. FakeRegistry takes the place of the platform's SchemeRegistry: the tests preload
 * its hive, register_scheme writes through write_key, and the tests then read the hive back. A
 * LogCapture created before the calls shows that success logs nothing and that a refused write
 * logs one warning carrying the registry's error text.
 */
#include "startup/register_protocol.hpp"

#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <map>
#include <utility>

namespace rp = tolvaro::register_protocol;

namespace {

// An in-memory HKCU: key -> value name -> data, with an optional failure on
// the n-th value written.
class FakeRegistry final : public rp::SchemeRegistry {
public:
    bool available() const override { return true; }
    bool write_key(const std::string& key, const std::vector<rp::RegistryValue>& values,
                   std::string* error) override {
        ++keys_opened;
        for (const auto& v : values) {
            // The counter runs on across keys and calls and is raised before the comparison, so
            // writes count from 1 and the default fail_at_write of 0 never matches. With 2, the
            // first value is stored and the second is refused before it reaches the hive.
            if (fail_at_write == ++writes) {
                *error = "Access is denied. (error 5)";
                return false;
            }
            hive[key][v.name] = v.data;
        }
        return true;
    }

    std::map<std::string, std::map<std::string, std::string>> hive;
    int writes = 0, keys_opened = 0, fail_at_write = 0;
};

}  // namespace

TEST(ProtocolCommand, QuotesThePathAndTheLinkPlaceholder) {
    const std::pair<std::string, std::string> cases[] = {
        {R"(C:\Program Files\Tolvaro\tolvaro.exe)", R"("C:\Program Files\Tolvaro\tolvaro.exe" --protocol "%1")"},
        {R"(C:\Tolvaro\tolvaro.exe)", R"("C:\Tolvaro\tolvaro.exe" --protocol "%1")"},
        {"/opt/my apps/tolvaro", R"("/opt/my apps/tolvaro" --protocol "%1")"},
    };
    for (const auto& [exe, command] : cases) EXPECT_EQ(rp::protocol_command_for(exe), command);
}

TEST(RegisterScheme, WritesExactlyTheThreeValuesAndReplacesTheCommand) {
    FakeRegistry registry;
    registry.hive[rp::SCHEME_KEY]["EditFlags"] = "2";                         // other values survive
    registry.hive[std::string(rp::SCHEME_KEY) + "\\DefaultIcon"][""] = "x";  // and other sub-keys

    tolvaro::testing::LogCapture log;
    const std::string first = rp::protocol_command_for(R"(C:\Old Place\tolvaro.exe)");
    ASSERT_TRUE(rp::register_scheme(registry, first));
    // The repeat must succeed too; the comparisons below look at the hive after both calls.
    ASSERT_TRUE(rp::register_scheme(registry, first));
    const auto after_twice = registry.hive;

    const std::map<std::string, std::string> scheme{{"", "URL:Tolvaro Protocol"}, {"URL Protocol", ""}, {"EditFlags", "2"}};
    EXPECT_EQ(after_twice.at(rp::SCHEME_KEY), scheme);
    EXPECT_EQ(after_twice.at(rp::COMMAND_KEY), (std::map<std::string, std::string>{{"", first}}));
    // The scheme key, its DefaultIcon and the command key; a fourth entry would mean a write to an
    // unexpected key.
    EXPECT_EQ(after_twice.size(), 3u);

    const std::string moved = rp::protocol_command_for(R"(D:\Tolvaro\tolvaro.exe)");
    ASSERT_TRUE(rp::register_scheme(registry, moved));
    EXPECT_EQ(registry.hive.at(rp::COMMAND_KEY).at(""), moved);
    EXPECT_EQ(registry.hive.at(rp::SCHEME_KEY), scheme);
    EXPECT_TRUE(log.lines().empty());
}

TEST(RegisterScheme, RegistryFailureWarnsAndKeepsWhatWasWritten) {
    struct Case {
        int fail_at;
        std::size_t values_kept;
    };
    // The scheme key takes two values and the command key one. Failing at 1 keeps nothing, at 2
    // keeps the first value, and at 3 keeps both scheme values while the command key is opened but
    // gets none.
    for (const Case c : {Case{1, 0}, Case{2, 1}, Case{3, 2}}) {
        SCOPED_TRACE(c.fail_at);
        FakeRegistry registry;
        registry.fail_at_write = c.fail_at;
        tolvaro::testing::LogCapture log;
        EXPECT_FALSE(rp::register_scheme(registry, "\"x\" --protocol \"%1\""));

        auto lines = log.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].logger, "register_protocol");
        EXPECT_EQ(lines[0].level, tolvaro::logging::Level::warning);
        EXPECT_EQ(lines[0].message, "tolvaro:// protokol kaydı başarısız: Access is denied. (error 5)");
        std::size_t kept = 0;
        for (const auto& [key, values] : registry.hive) kept += values.size();
        EXPECT_EQ(kept, c.values_kept);
        // The command key is never opened once the scheme key failed.
        EXPECT_EQ(registry.keys_opened, c.fail_at <= 2 ? 1 : 2);
    }
}
