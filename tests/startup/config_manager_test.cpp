#include "config_manager_fixture.hpp"

#include <atomic>
#include <thread>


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
// create: below a regular file, below a missing folder.
TEST_F(ConfigManagerTest, FailedWritesAreLoggedAndKeepTheChangeInMemory) {
    write_file(_dir + "/plain-file", "x");
    for (const auto& path : {_dir + "/plain-file/config.json", _dir + "/missing/config.json"})
        expect_failed_writes(path);
    EXPECT_EQ(strays(_dir), std::vector<std::string>{"plain-file"});
}

// Turkish user names are common: the path is UTF-8 and must reach the file
// system as the same letters, not through a code page.
TEST_F(ConfigManagerTest, NonAsciiFolderHoldsTheFileUnderItsOwnName) {
    const std::string folder = _dir + "/KullanÄ±" "cÄ±lar/Ã" "aÄrÄ± ÃztÃ¼rk";
    fs::create_directories(utf8_path(folder));
    const std::string path = folder + "/config.json";
    {
        LogCapture log;
        ConfigManager config(path);
        config.set("target_language", "de");
        EXPECT_TRUE(log.lines().empty());
    }
    EXPECT_TRUE(fs::is_regular_file(utf8_path(path)));
    EXPECT_EQ(ConfigManager(path).get("target_language"), "de");
    EXPECT_TRUE(strays(folder).empty());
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
