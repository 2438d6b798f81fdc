/*
 * Checks the settings store through its three visible ends: the values it returns, the file on
 * disk, and what it logs or tells the user. Constructing a store already loads the file, and
 * creates it if it is missing, so each test prepares the files and the log capture first and the
 * store after them. A set then changes the value in memory and rewrites the file. Whether a change
 * lasted is seen by parsing the file or by opening a second store at the same path. The stray-file
 * checks show that saving leaves nothing else in the folder.
 */
#include "config_manager_fixture.hpp"

#include <atomic>
#include <cstdlib>
#include <optional>
#include <regex>
#include <thread>

TEST_F(ConfigManagerTest, MissingFileIsCreatedWithTheDefaultsInTheirExactForm) {
    LogCapture log;
    ConfigManager config(_path);
    // The comparison is on the whole text, so key order, indentation, the form of 0.95 and the
    // lack of a final newline all count.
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

    // A set writes the merged settings, not just the changed key, so the file now gains the
    // defaults it lacked.
    config.set("tesseract_path", "/usr/bin/tesseract");
    Json written = Json::parse(read_file(_path));
    // Ten defaults come first in their own order, then zeta before alpha as in the file; sorted
    // keys would put alpha first. The changed tesseract_path keeps its place.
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
    // The fallback stands in only for a key that is absent. A stored null is a value and comes
    // back as null even when a fallback is given, so a null result without a fallback does not
    // tell the two cases apart.
    EXPECT_EQ(config.get("missing", "fallback"), "fallback");
    EXPECT_TRUE(config.get("missing").is_null());
    EXPECT_TRUE(config.get("custom", "fallback").is_null());
}

TEST_F(ConfigManagerTest, SetAppendsNewKeysAndRegionKeysKeepTheirGivenOrder) {
    ConfigManager config(_path);
    // The default region starts with top, this one with left. The new order surviving a reload
    // shows that the object is replaced whole rather than filled in member by member.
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
        // The first store ends with this block, so the later checks see only what reached the
        // disk.
        ConfigManager config(_path);
        config.set("tesseract_path", path_value);
        config.set("note", emoji);
    }
    std::string text = read_file(_path);
    // The loop variable must be unsigned: where char is signed, a byte such as 0xC3 would be
    // negative and pass the comparison.
    for (unsigned char c : text) ASSERT_LT(c, 0x80) << "non-ASCII byte in the file";
    EXPECT_NE(text.find(R"(Tesseract-\u00e7\u011f)"), std::string::npos) << text;
    // A JSON escape holds 16 bits, so U+1F600 needs a surrogate pair: less 0x10000 it is 0xF600,
    // whose upper ten bits 0x3D give d83d and whose lower ten bits 0x200 give de00.
    EXPECT_NE(text.find(R"(\ud83d\ude00)"), std::string::npos) << text;
    EXPECT_EQ(text.back(), '}');

    ConfigManager reloaded(_path);
    EXPECT_EQ(reloaded.get("tesseract_path"), path_value);
    EXPECT_EQ(reloaded.get("note"), emoji);
}

namespace {

// Eight digits, T, six digits and Z form the stamp; the optional hyphen and number keep names
// apart when the stamp is already taken.
const std::regex KEPT_NAME(R"(config\.json\.corrupt-\d{8}T\d{6}Z(-\d+)?)");

}  // namespace

// Whatever is no settings object is the user's file all the same: it is kept
// under a new name, said once, and the defaults carry on.
TEST_F(ConfigManagerTest, DamagedFileIsKeptAsideAndTheDefaultsAreUsed) {
    struct Case {
        const char* name;
        std::string content;
    };
    const std::string default_file = DEFAULT_FILE;
    // The first six contents do not parse or are not an object at the top. The others parse, but a
    // known key or a region member has a value of the wrong kind, and one such value is enough to
    // set the whole file aside. In the UTF-8 case, C3 opens a two-byte letter and 28 cannot
    // continue it.
    const Case cases[] = {
        {"not JSON", "target_language = en"},
        {"truncated", default_file.substr(0, default_file.size() / 2)},
        {"invalid UTF-8", "{\"target_language\": \"\xC3\x28\"}"},
        {"array at the top", "[1, 2, 3]"},
        {"string at the top", "\"tr\""},
        {"empty file", ""},
        {"language a number", R"({"target_language": 7})"},
        {"known key null", R"({"ocr_languages": null})"},
        {"region an array", R"({"capture_region": [0, 0, 640, 80]})"},
        {"region member a string", R"({"capture_region": {"top": 0, "left": 0, "width": "640", "height": 80}})"},
        {"region member beyond an int", R"({"capture_region": {"top": 1e20, "left": 0, "width": 640, "height": 80}})"},
        {"region member a bool", R"({"capture_region": {"top": true}})"},
        {"switch a string", R"({"auto_capture": "yes"})"},
        {"number a string", R"({"overlay_opacity": "0.9"})"},
        {"number a bool", R"({"lookup_cache_days": true})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has its own folder, so exactly one stray can be expected. TearDown knows only
        // the fixture's folder, hence the removal at the end of the loop.
        const std::string dir = tolvaro::testing::make_temp_dir("config-damaged");
        const std::string path = dir + "/config.json";
        write_file(path, c.content);
        LogCapture log;
        ConfigManager config(path);
        EXPECT_EQ(log.count("Error loading config: ", ERROR_LEVEL), 1);
        EXPECT_EQ(config.get("target_language"), "tr");
        // Even where only one region member is wrong, the whole default region is back, with no
        // mix of file and default values.
        EXPECT_EQ(config.get("capture_region"), ConfigManager::DEFAULT_CONFIG["capture_region"]);

        const std::vector<std::string> kept = strays(dir);
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_TRUE(std::regex_match(kept[0], KEPT_NAME)) << kept[0];
        EXPECT_EQ(read_file(dir + "/" + kept[0]), c.content);
        // Unlike a missing file, a damaged one is not replaced by the defaults at load: the path
        // stays empty until the first set.
        EXPECT_FALSE(fs::exists(utf8_path(path)));
        ASSERT_TRUE(config.load_notice());
        EXPECT_EQ(*config.load_notice(), "Ayarlar dosyası bozuktu; " + dir + "/" + kept[0] +
                                             " olarak saklandı ve varsayılan ayarlar kullanılıyor.");

        // The first change writes a whole new file and leaves the kept one alone.
        EXPECT_TRUE(config.set("target_language", "de"));
        Json written = Json::parse(read_file(path));
        // Ten is the number of default keys, so nothing from the damaged content has slipped into
        // the new file.
        EXPECT_EQ(written.size(), 10u);
        EXPECT_EQ(written["target_language"], "de");
        EXPECT_EQ(read_file(dir + "/" + kept[0]), c.content);
        EXPECT_EQ(strays(dir), kept);

        // The new file is a good one: the next start says nothing.
        EXPECT_FALSE(ConfigManager(path).load_notice());
        fs::remove_all(utf8_path(dir));
    }
}

// What the capture takes is no damage: numbers it cuts to whole pixels, a
// region lacking members (then no region), keys it does not know.
TEST_F(ConfigManagerTest, ValuesOfTheRightKindAreTakenAsTheyStand) {
    // Height is missing, 10.7 and 2.5 are fractions and custom is unknown; none of this makes the
    // file damaged.
    const std::string content = R"({"capture_region": {"left": 10.7, "top": -20, "width": 640},
                                    "auto_hide_delay": 2.5, "lookup_cache_days": 0, "custom": "x"})";
    write_file(_path, content);
    LogCapture log;
    ConfigManager config(_path);
    EXPECT_TRUE(log.lines().empty());
    EXPECT_FALSE(config.load_notice());
    EXPECT_EQ(config.get("capture_region")["left"], 10.7);
    EXPECT_EQ(config.get("auto_hide_delay"), 2.5);
    // Loading a good file does not rewrite it: the text keeps its own layout and gains no defaults
    // until something is set.
    EXPECT_EQ(read_file(_path), content);
    EXPECT_TRUE(strays(_dir).empty());
}

// Damage found again, even within the same second, never replaces a copy
// kept earlier; the names sort in the order they were kept.
TEST_F(ConfigManagerTest, KeptCopiesAreNeverOverwritten) {
    // An unfinished object, an array and a string: three different kinds of damage, so each kept
    // copy can be told by its content.
    const std::vector<std::string> contents = {"{\"first\":", "[\"second\"]", "\"third\""};
    for (const std::string& content : contents) {
        // The store before has moved its damaged file away, so the path is free again in each
        // round.
        write_file(_path, content);
        ConfigManager config(_path);
        ASSERT_TRUE(config.load_notice());
    }
    const std::vector<std::string> kept = strays(_dir);
    ASSERT_EQ(kept.size(), contents.size());
    // The sorted names must line up with the order of writing. Within one second the name ending
    // in Z sorts before the same name with a number after it, since a prefix comes first.
    for (std::size_t i = 0; i < kept.size(); ++i) {
        EXPECT_TRUE(std::regex_match(kept[i], KEPT_NAME)) << kept[i];
        EXPECT_EQ(read_file(_dir + "/" + kept[i]), contents[i]) << kept[i];
    }
}

// Earlier versions kept config.json in the application root, often read-only:
// it gives the starting values once and is never touched.
TEST_F(ConfigManagerTest, LegacyFileIsReadOnceAsTheStartAndLeftInPlace) {
    const std::string root = _dir + "/app";
    fs::create_directories(utf8_path(root));
    const std::string legacy = root + "/config.json";
    const std::string old_content = R"({"capture_region": {"left": 5, "top": 6, "width": 700, "height": 90},
                                        "target_language": "en", "note": "kept"})";
    write_file(legacy, old_content);
    const std::string path = _dir + "/user/config.json";
    // The store does not create missing folders, as the failed-write test shows, so this one must
    // exist before the first start can save.
    fs::create_directories(utf8_path(_dir + "/user"));
    {
        LogCapture log;
        ConfigManager config(path, legacy);
        EXPECT_EQ(log.count("Starting from the settings of an earlier version: " + legacy), 1);
        EXPECT_FALSE(config.load_notice());
        EXPECT_EQ(config.get("target_language"), "en");
        EXPECT_EQ(config.get("capture_region")["width"], 700);
        // The old file lacks this key: its values are laid over the defaults just as those of the
        // user's own file are.
        EXPECT_EQ(config.get("ocr_languages"), ConfigManager::DEFAULT_CONFIG["ocr_languages"]);
        // The user's own file holds them from the first start.
        Json written = Json::parse(read_file(path));
        EXPECT_EQ(written["target_language"], "en");
        EXPECT_EQ(written["note"], "kept");
        // The change goes to the user's file only; the old file is compared byte for byte after
        // the block.
        EXPECT_TRUE(config.set("target_language", "de"));
    }
    EXPECT_EQ(read_file(legacy), old_content);
    EXPECT_TRUE(strays(root).empty());

    // Once the user has a file, the old one no longer counts.
    write_file(legacy, R"({"target_language": "fr"})");
    // The old file now says "fr", so "de" can come only from the user's own file.
    EXPECT_EQ(ConfigManager(path, legacy).get("target_language"), "de");
    EXPECT_EQ(read_file(legacy), R"({"target_language": "fr"})");
}

TEST_F(ConfigManagerTest, DamagedOrMissingLegacyFileGivesTheDefaultsAndStaysAsItIs) {
    const std::string legacy = _dir + "/old-config.json";
    const std::string path = _dir + "/user-config.json";
    {
        ConfigManager config(path, legacy);
        EXPECT_EQ(config.get("target_language"), "tr");
        EXPECT_FALSE(config.load_notice());
    }
    // The first store has created the user's file. While that exists the old file is not
    // consulted, so it must go before the damaged one is tried.
    fs::remove(utf8_path(path));

    write_file(legacy, R"({"target_language": )");
    LogCapture log;
    ConfigManager config(path, legacy);
    EXPECT_EQ(config.get("target_language"), "tr");
    EXPECT_EQ(log.count("Ignoring the settings of an earlier version: "), 1);
    EXPECT_EQ(read_file(legacy), R"({"target_language": )");
    // The user's file is written at once here, because it was missing rather than damaged.
    EXPECT_EQ(Json::parse(read_file(path)), Json(ConfigManager::DEFAULT_CONFIG));
    // Not the user's file: no kept copy of it.
    EXPECT_EQ(strays(_dir), (std::vector<std::string>{"old-config.json", "user-config.json"}));
}

// The engine's store is the user's, wherever the program was started from.
TEST_F(ConfigManagerTest, TheUsersStoreIsInTheUserDataFolderWhateverTheWorkingDirectory) {
    // The optional tells an unset variable from an empty one, so each can be put back exactly as
    // it was.
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
    for (const char* name : {"APPDATA", "XDG_DATA_HOME"}) {
        const char* v = std::getenv(name);
        saved.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    const fs::path previous = fs::current_path();
    const std::string elsewhere = _dir + "/elsewhere";
    fs::create_directories(utf8_path(elsewhere));
    // A decoy in the working folder: a store that looked there would start with "en".
    write_file(elsewhere + "/config.json", R"({"target_language": "en"})");
    // Both variables name the same folder, so the result does not depend on which of them is
    // looked up first.
    tolvaro::testing::set_env("APPDATA", _dir + "/appdata");
    tolvaro::testing::set_env("XDG_DATA_HOME", _dir + "/appdata");
    fs::current_path(utf8_path(elsewhere));

    auto config = ConfigManager::for_current_user();
    EXPECT_TRUE(config->set("auto_capture", true));
    // The working folder belongs to the whole process and lies inside the folder TearDown deletes,
    // so it is put back before anything is checked.
    fs::current_path(previous);
    for (const auto& [name, value] : saved) {
        if (value) tolvaro::testing::set_env(name, *value);
        else tolvaro::testing::unset_env(name);
    }

    EXPECT_EQ(tolvaro::testing::normal_path(config->config_path()),
              tolvaro::testing::normal_path(_dir + "/appdata/Tolvaro/config.json"));
    EXPECT_EQ(config->get("target_language"), "tr");
    EXPECT_EQ(Json::parse(read_file(config->config_path()))["auto_capture"], true);
    EXPECT_EQ(read_file(elsewhere + "/config.json"), R"({"target_language": "en"})");
    EXPECT_TRUE(strays(elsewhere).empty());
}

TEST_F(ConfigManagerTest, FolderAtTheConfigPathIsALoadAndSaveError) {
    fs::create_directory(_path);
    LogCapture log;
    ConfigManager config(_path);
    EXPECT_EQ(log.count("Error loading config: ", ERROR_LEVEL), 1);
    config.set("target_language", "en");
    // Still one after the set: a failed load does not try to save, so this error comes from the
    // set alone. For a path that merely cannot be created, the load itself already reports one.
    EXPECT_EQ(log.count("Error saving config: ", ERROR_LEVEL), 1);
    EXPECT_EQ(config.get("target_language"), "en");
    // The folder is neither moved aside like a damaged file nor replaced by the save.
    EXPECT_TRUE(fs::is_directory(_path));
}

// Root may write anywhere, so real write failures come from paths no one can
// create: below a regular file, below a missing folder.
TEST_F(ConfigManagerTest, FailedWritesAreLoggedAndKeepTheChangeInMemory) {
    write_file(_dir + "/plain-file", "x");
    for (const auto& path : {_dir + "/plain-file/config.json", _dir + "/missing/config.json"})
        expect_failed_writes(path);
    // The listing takes in folders too, so this also shows that the missing folder was not
    // created.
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
    // A fresh store finds the value only if loading and saving turn the path into the same file
    // name.
    EXPECT_EQ(ConfigManager(path).get("target_language"), "de");
    EXPECT_TRUE(strays(folder).empty());
}

TEST_F(ConfigManagerTest, ConcurrentSetsAndGetsLeaveAWholeFile) {
    ConfigManager config(_path);
    std::vector<std::thread> threads;
    std::atomic<bool> torn{false};
    for (int t = 0; t < 4; ++t) {
        // The number t is captured by value, since the loop moves on while the threads run; the
        // store and the flag are shared by reference.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) config.set("writer_" + std::to_string(t), i);
        });
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i)
                if (config.get("ocr_languages") != ConfigManager::DEFAULT_CONFIG["ocr_languages"]) torn = true;
        });
    }
    // All threads must be done before the flag and the file are read, and before the store they
    // use goes out of scope.
    for (auto& th : threads) th.join();
    EXPECT_FALSE(torn);
    Json written = Json::parse(read_file(_path));
    // Each writer has a key of its own and ends with i = 24. Every set writes the whole settings,
    // so a save made from an outdated state would show here as a lower number or a missing key.
    for (int t = 0; t < 4; ++t) EXPECT_EQ(written["writer_" + std::to_string(t)], 24);
    EXPECT_TRUE(strays(_dir).empty());
}
