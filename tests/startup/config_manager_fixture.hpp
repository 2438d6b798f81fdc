#pragma once

// What the settings-store suites share: the default file, helpers, and a
// fixture with a fresh folder per test.
#include "startup/config_manager.hpp"

#include "support/log_capture.hpp"
#include "support/test_process.hpp"
#include "support/utf8_paths.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using tolvaro::ConfigManager;
using tolvaro::testing::LogCapture;
using tolvaro::testing::read_file;
using Json = ConfigManager::Settings;

namespace config_test {

inline constexpr int ERROR_LEVEL = static_cast<int>(tolvaro::logging::Level::error);

inline const char* DEFAULT_FILE = R"({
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

using tolvaro::utf8_path;

inline void write_file(const std::string& path, const std::string& text) {
    std::ofstream(utf8_path(path), std::ios::binary) << text;
}

inline std::vector<std::string> keys_of(const Json& object) {
    std::vector<std::string> keys;
    for (const auto& item : object.items()) keys.push_back(item.key());
    return keys;
}

// Files in `dir` other than config.json, sorted: a leftover temporary or a
// kept damaged file shows up here.
inline std::vector<std::string> strays(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(utf8_path(dir))) {
        std::u8string name = e.path().filename().u8string();
        if (name != u8"config.json") out.emplace_back(name.begin(), name.end());
    }
    std::sort(out.begin(), out.end());
    return out;
}

// A store at `path`, which nothing can create: the first save, at load, and
// the next set report and log their error, and the change stays in memory.
inline void expect_failed_writes(const std::string& path) {
    SCOPED_TRACE(path);
    LogCapture log;
    ConfigManager config(path);
    EXPECT_EQ(log.count("Error saving config: ", ERROR_LEVEL), 1);
    EXPECT_EQ(config.get("target_language"), "tr");
    // The panel hears at start that nothing will be kept, and where.
    ASSERT_TRUE(config.load_notice());
    EXPECT_NE(config.load_notice()->find("Ayarlar kaydedilemiyor: " + path + " yazılamadı"), std::string::npos)
        << *config.load_notice();

    const ConfigManager::SaveResult saved = config.set("target_language", "en");
    EXPECT_FALSE(saved);
    EXPECT_EQ(saved.path, path);
    EXPECT_NE(saved.error, "");
    EXPECT_EQ(ConfigManager::failure_text(saved).rfind(path + " yazılamadı", 0), 0u) << ConfigManager::failure_text(saved);
    EXPECT_EQ(log.count("Error saving config: ", ERROR_LEVEL), 2);
    EXPECT_EQ(config.get("target_language"), "en");
    EXPECT_FALSE(fs::exists(utf8_path(path)));
    for (const auto& l : log.lines()) EXPECT_EQ(l.logger, "config");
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

}  // namespace config_test

using namespace config_test;
