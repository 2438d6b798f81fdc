#include "startup/config_manager.hpp"

#include "support/log_capture.hpp"
#include "support/test_process.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace fs = std::filesystem;
using tolvaro::ConfigManager;
using tolvaro::testing::LogCapture;
using tolvaro::testing::read_file;
using Json = ConfigManager::Settings;

namespace {

constexpr int ERROR_LEVEL = static_cast<int>(tolvaro::logging::Level::error);

const char* DEFAULT_FILE = R"({
  "capture_region": {
    "top": 0,
    "left": 0,
    "width": 0,
    "height": 0
  },
  "target_language": "tr",
  "ocr_languages": "eng+deu+spa+fra+jpn+kor+chi_sim+ara+rus+por",
  "hotkey": "ctrl+shift+s",
  "auto_hide_delay": 30,
  "tesseract_path": "auto-detect",
  "overlay_position": "right",
  "overlay_opacity": 0.95,
  "auto_capture": false,
  "lookup_cache_days": 30
})";

void write_file(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

std::vector<std::string> keys_of(const Json& object) {
    std::vector<std::string> keys;
    for (const auto& item : object.items()) keys.push_back(item.key());
    return keys;
}

// Files in `dir` other than config.json: a leftover temporary shows up here.
std::vector<std::string> strays(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename() != "config.json") out.push_back(e.path().filename().string());
    return out;
}

class ConfigManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        _dir = tolvaro::testing::make_temp_dir("config");
        _path = _dir + "/config.json";
    }
    void TearDown() override { fs::remove_all(_dir); }

    std::string _dir, _path;
};

}  // namespace

TEST_F(ConfigManagerTest, MissingFileIsCreatedWithTheDefaultsInTheirExactForm) {
    LogCapture log;
    ConfigManager config(_path);
    EXPECT_EQ(read_file(_path), DEFAULT_FILE);
    EXPECT_EQ(config.get("target_language"), "tr");
    EXPECT_EQ(config.get("overlay_opacity"), 0.95);
    EXPECT_EQ(config.get("lookup_cache_days"), 30);
    EXPECT_TRUE(log.lines().empty());
    EXPECT_TRUE(strays(_dir).empty());
}

TEST_F(ConfigManagerTest, FileValuesAreMergedShallowlyOverTheDefaults) {
    write_file(_path, R"({"zeta": [1, 2], "target_language": "en",
                          "capture_region": {"width": 640, "height": 80}, "alpha": null})");
    ConfigManager config(_path);

    EXPECT_EQ(config.get("target_language"), "en");
    EXPECT_EQ(config.get("hotkey"), "ctrl+shift+s");
    // The region from the file replaces the default object whole.
    EXPECT_EQ(config.get("capture_region"), Json::parse(R"({"width": 640, "height": 80})"));
    // Unknown keys stay, after the defaults, in the file's order.
    EXPECT_EQ(keys_of(config.get("capture_region")), (std::vector<std::string>{"width", "height"}));

    config.set("tesseract_path", "/usr/bin/tesseract");
    Json written = Json::parse(read_file(_path));
    EXPECT_EQ(keys_of(written),
              (std::vector<std::string>{"capture_region", "target_language", "ocr_languages", "hotkey",
                                        "auto_hide_delay", "tesseract_path", "overlay_position", "overlay_opacity",
                                        "auto_capture", "lookup_cache_days", "zeta", "alpha"}));
    EXPECT_EQ(written["target_language"], "en");
    EXPECT_EQ(written["tesseract_path"], "/usr/bin/tesseract");
    EXPECT_TRUE(written["alpha"].is_null());
}

TEST_F(ConfigManagerTest, GetDistinguishesAbsentKeysFromNullValues) {
    write_file(_path, R"({"custom": null})");
    ConfigManager config(_path);
    EXPECT_EQ(config.get("missing", "fallback"), "fallback");
    EXPECT_TRUE(config.get("missing").is_null());
    EXPECT_TRUE(config.get("custom", "fallback").is_null());
}

TEST_F(ConfigManagerTest, SetAppendsNewKeysAndRegionKeysKeepTheirGivenOrder) {
    ConfigManager config(_path);
    config.set("capture_region", Json{{"left", -1920}, {"top", 10}, {"width", 800}, {"height", 120}});
    config.set("new_key", true);

    ConfigManager reloaded(_path);
    EXPECT_EQ(keys_of(reloaded.get("capture_region")), (std::vector<std::string>{"left", "top", "width", "height"}));
    EXPECT_EQ(reloaded.get("capture_region")["left"], -1920);
    EXPECT_EQ(keys_of(Json::parse(read_file(_path))).back(), "new_key");
    EXPECT_TRUE(strays(_dir).empty());
}

TEST_F(ConfigManagerTest, NonAsciiTextIsEscapedAndReadsBackUnchanged) {
    const std::string path_value = "C:\\Program Files\\Tesseract-\xC3\xA7\xC4\x9F\\tesseract.exe";  // ç ğ
    const std::string emoji = "\xF0\x9F\x98\x80";                                                  // U+1F600
    {
        ConfigManager config(_path);
        config.set("tesseract_path", path_value);
        config.set("note", emoji);
    }
    std::string text = read_file(_path);
    for (unsigned char c : text) ASSERT_LT(c, 0x80) << "non-ASCII byte in the file";
    EXPECT_NE(text.find(R"(Tesseract-\u00e7\u011f)"), std::string::npos) << text;
    EXPECT_NE(text.find(R"(\ud83d\ude00)"), std::string::npos) << text;
    EXPECT_EQ(text.back(), '}');

    ConfigManager reloaded(_path);
    EXPECT_EQ(reloaded.get("tesseract_path"), path_value);
    EXPECT_EQ(reloaded.get("note"), emoji);
}

TEST_F(ConfigManagerTest, UnreadableContentGivesTheDefaultsAndIsLeftUntilTheNextSet) {
    struct Case {
        const char* name;
        std::string content;
    };
    const Case cases[] = {
        {"invalid JSON", "{\"target_language\": \"en\","},
        {"invalid UTF-8", "{\"target_language\": \"\xC3\x28\"}"},
        {"array at the top", "[1, 2, 3]"},
        {"string at the top", "\"tr\""},
        {"empty file", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(_path, c.content);
        LogCapture log;
        ConfigManager config(_path);
        EXPECT_EQ(log.count("Error loading config: ", ERROR_LEVEL), 1);
        EXPECT_EQ(config.get("target_language"), "tr");
        EXPECT_EQ(read_file(_path), c.content);

        config.set("target_language", "de");
        Json written = Json::parse(read_file(_path));
        EXPECT_EQ(written.size(), 10u);
        EXPECT_EQ(written["target_language"], "de");
        EXPECT_EQ(written["ocr_languages"], ConfigManager::DEFAULT_CONFIG["ocr_languages"]);
    }
}

TEST_F(ConfigManagerTest, FolderAtTheConfigPathIsALoadAndSaveError) {
    fs::create_directory(_path);
    LogCapture log;
    ConfigManager config(_path);
    EXPECT_EQ(log.count("Error loading config: ", ERROR_LEVEL), 1);
    config.set("target_language", "en");
    EXPECT_EQ(log.count("Error saving config: ", ERROR_LEVEL), 1);
    EXPECT_EQ(config.get("target_language"), "en");
    EXPECT_TRUE(fs::is_directory(_path));
}

// Root may write anywhere, so real write failures come from paths no one can
// create: below a regular file, below a missing folder, inside /proc.
TEST_F(ConfigManagerTest, FailedWritesAreLoggedAndKeepTheChangeInMemory) {
    write_file(_dir + "/plain-file", "x");
    const std::string paths[] = {_dir + "/plain-file/config.json", _dir + "/missing/config.json",
                                 "/proc/tolvaro-config.json"};
    for (const auto& path : paths) {
        SCOPED_TRACE(path);
        LogCapture log;
        ConfigManager config(path);
        EXPECT_EQ(log.count("Error saving config: ", ERROR_LEVEL), 1);
        EXPECT_EQ(config.get("target_language"), "tr");

        config.set("target_language", "en");
        EXPECT_EQ(log.count("Error saving config: ", ERROR_LEVEL), 2);
        EXPECT_EQ(config.get("target_language"), "en");
        EXPECT_FALSE(fs::exists(path));
        for (const auto& l : log.lines()) EXPECT_EQ(l.logger, "config");
    }
    EXPECT_EQ(strays(_dir), std::vector<std::string>{"plain-file"});
}

// A read-only file in a writable folder: the replacement must not slip in
// through the folder. Root ignores file modes, so the check runs as "nobody".
TEST_F(ConfigManagerTest, ReadOnlyFileKeepsItsContentAndTheChangeStaysInMemory) {
    const std::string original = R"({"target_language": "en"})";
    write_file(_path, original);
    fs::permissions(_path, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    fs::permissions(_dir, fs::perms::all);

    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
        int errors = 0;
        tolvaro::logging::set_sink([&](std::string_view, tolvaro::logging::Level level, std::string_view message) {
            if (level == tolvaro::logging::Level::error && message.starts_with("Error saving config: ")) ++errors;
        });
        ConfigManager config(_path);
        config.set("target_language", "fr");
        bool kept = config.get("target_language") == "fr";
        ::_exit(errors == 1 && kept ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: no error logged or change lost, 2: could not drop privileges";
    EXPECT_EQ(read_file(_path), original);
    EXPECT_TRUE(strays(_dir).empty());
}

TEST_F(ConfigManagerTest, ConcurrentSetsAndGetsLeaveAWholeFile) {
    ConfigManager config(_path);
    std::vector<std::thread> threads;
    std::atomic<bool> torn{false};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) config.set("writer_" + std::to_string(t), i);
        });
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i)
                if (config.get("ocr_languages") != ConfigManager::DEFAULT_CONFIG["ocr_languages"]) torn = true;
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_FALSE(torn);
    Json written = Json::parse(read_file(_path));
    for (int t = 0; t < 4; ++t) EXPECT_EQ(written["writer_" + std::to_string(t)], 24);
    EXPECT_TRUE(strays(_dir).empty());
}
