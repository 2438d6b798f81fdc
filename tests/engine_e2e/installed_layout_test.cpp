// The engine as a package installs it: `cmake --install` to a prefix that is
// then read-only. The user's region goes to the user-data folder, is kept
// across a restart whatever folder the engine was started from, and nothing
// is written into the installation or the working folder.
#include "engine_desktop.hpp"

#include "support/proc_info.hpp"

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>
#include <signal.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace tolvaro::testing;

namespace {

// Every entry below `root` with its size and time of change: what a write
// into the installation would alter.
std::map<std::string, std::pair<std::uintmax_t, fs::file_time_type>> listing(const fs::path& root) {
    std::map<std::string, std::pair<std::uintmax_t, fs::file_time_type>> out;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(root, ec)) {
        const std::uintmax_t size = e.is_regular_file(ec) ? e.file_size(ec) : 0;
        out[fs::relative(e.path(), root).string()] = {size, fs::last_write_time(e.path(), ec)};
    }
    return out;
}

void set_writable(const fs::path& root, bool writable) {
    const fs::perms bits = fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write;
    const auto options = writable ? fs::perm_options::add : fs::perm_options::remove;
    std::error_code ec;
    fs::permissions(root, bits, options, ec);
    for (const auto& e : fs::recursive_directory_iterator(root, ec))
        if (!e.is_symlink(ec)) fs::permissions(e.path(), bits, options, ec);
}

class InstalledLayout : public EngineDesktop {
protected:
    void SetUp() override {
        EngineDesktop::SetUp();
        if (HasFatalFailure()) return;
        prefix = fs::path(make_temp_dir("tolvaro-prefix")) / "opt";
        std::string output;
        ChildProcess install({TOLVARO_CMAKE_COMMAND, "--install", TOLVARO_BUILD_DIR, "--prefix", prefix.string()},
                             {}, "", work_dir + "/install.log");
        ASSERT_EQ(install.wait(std::chrono::seconds(300)), 0) << read_file(work_dir + "/install.log");
        // Where an earlier version kept its settings: English OCR and a region
        // over an empty part of the screen.
        write_file(prefix / "config.json", nlohmann::ordered_json{{"capture_region", OLD_REGION},
                                                                  {"ocr_languages", "eng"}}
                                               .dump(2));
        set_writable(prefix, false);
        installed = listing(prefix);
        elsewhere = work_dir + "/elsewhere";
        fs::create_directories(elsewhere);
    }

    void TearDown() override {
        std::error_code ignored;
        set_writable(prefix, true);
        if (!HasFailure()) fs::remove_all(prefix.parent_path(), ignored);
        EngineDesktop::TearDown();
    }

    static void write_file(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

    // The installed engine started in `cwd`. Root writes through missing
    // write bits, so it sees the prefix through a read-only mount of its own.
    ChildProcess start_installed(const std::string& cwd, const std::string& name) {
        const std::string exe = (prefix / "bin/tolvaro").string();
        if (::geteuid() != 0) return ChildProcess({exe, "--engine"}, engine_env(), cwd, log_path(name));
        return ChildProcess({"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                             "mount --bind -o ro \"$1\" \"$1\" && exec \"$1/bin/tolvaro\" --engine", "sh",
                             prefix.string()},
                            engine_env(), cwd, log_path(name));
    }

    nlohmann::json stored_region() const {
        const auto settings = nlohmann::json::parse(read_file(config_path()), nullptr, false);
        return settings.is_object() ? settings.value("capture_region", nlohmann::json()) : nlohmann::json();
    }

    // Marks the strip with the selector, as a person does: a drag over it, then Enter.
    void select_strip(pid_t engine) {
        std::string menu = open_tray_menu(engine);
        ASSERT_FALSE(menu.empty());
        ASSERT_TRUE(choose_menu_entry(menu, "Bölgesi"));
        std::string selector;
        ASSERT_TRUE(wait_until(
            [&] {
                for (const std::string& w : visible_windows_of(engine))
                    if (geometry(w).width >= 1900) selector = w;
                return !selector.empty();
            },
            STEP_TIMEOUT));
        // It takes the focus once it is up; input before that is lost.
        ASSERT_TRUE(focus_steadily(selector)) << "focused: " << x->focused_window();
        // The strip is an override-redirect window above the selector: the
        // drag starts and ends beside it (the press's grab keeps the motion
        // in the selector).
        const auto at = [](int v) { return std::to_string(v); };
        for (const std::vector<std::string>& step :
             {std::vector<std::string>{"mousemove", "--sync", at(STRIP_X - MARGIN), at(STRIP_Y - MARGIN)},
              {"mousedown", "1"}, {"mousemove", "--sync", at(STRIP_X + STRIP_W / 2), at(STRIP_Y + STRIP_H / 2)},
              {"mousemove", "--sync", at(STRIP_X + STRIP_W + MARGIN), at(STRIP_Y + STRIP_H + MARGIN)},
              {"mouseup", "1"}}) {
            ASSERT_EQ(x->xdotool(step), 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        // Kept with the folder when the test fails.
        screenshot(selector, work_dir + "/selector.png");
        ASSERT_EQ(x->xdotool({"key", "Return"}), 0);
    }

    static constexpr int MARGIN = 20;
    static inline const nlohmann::ordered_json OLD_REGION = {{"left", 1200}, {"top", 100}, {"width", 400},
                                                             {"height", 80}};
    fs::path prefix;
    std::string elsewhere;
    std::map<std::string, std::pair<std::uintmax_t, fs::file_time_type>> installed;
};

}  // namespace

TEST_F(InstalledLayout, TheRegionIsKeptAcrossRestartsFromAnyFolderAndTheInstallationStaysAsItIs) {
    show_subtitle(SENTENCE);
    {
        // As the server and the launcher start it: in the application root.
        ChildProcess engine = start_installed(prefix.string(), "first");
        ASSERT_FALSE(wait_until_ready(engine, "first").empty());
        // The earlier version's settings are the starting values.
        EXPECT_EQ(stored_region(), OLD_REGION) << read_file(config_path());
        select_strip(engine.pid());
        ASSERT_TRUE(wait_until([&] { return stored_region() != OLD_REGION && !stored_region().is_null(); }, STEP_TIMEOUT))
            << read_file(config_path()) << log_of("first");
        const nlohmann::json region = stored_region();
        EXPECT_EQ(region["left"], STRIP_X - MARGIN);
        EXPECT_EQ(region["top"], STRIP_Y - MARGIN);
        EXPECT_GE(region["width"].get<int>(), STRIP_W + 2 * MARGIN);
        EXPECT_GE(region["height"].get<int>(), STRIP_H + 2 * MARGIN);
        EXPECT_EQ(count_of(log_of("first"), "Error saving config"), 0) << log_of("first");
        // The panel comes back a moment after the selector closes, saying the region was kept.
        std::string panel;
        ASSERT_TRUE(wait_until([&] { return !(panel = panel_of(engine.pid())).empty(); }, STEP_TIMEOUT));
        const PanelView view = watch_panel(panel, [](const PanelView& v) { return line_with(v.text, "kaydedildi") != ""; });
        const std::string turkish = read_text(view.shot, true, TURKISH);
        EXPECT_NE(line_with(turkish, "Alt yazı bölgesi seçildi ve kaydedildi."), "") << turkish;
        ASSERT_EQ(::kill(engine.pid(), SIGTERM), 0);
        EXPECT_EQ(engine.wait(STEP_TIMEOUT), 0) << log_of("first");
    }
    ASSERT_TRUE(wait_until([] { return !port_listening(LOCK_PORT); }, STEP_TIMEOUT));

    // From a terminal in some other folder: the same settings, so the capture reads the strip.
    ChildProcess engine = start_installed(elsewhere, "second");
    const std::string panel = wait_until_ready(engine, "second");
    ASSERT_FALSE(panel.empty());
    const auto buttons = gold_buttons(screenshot(panel));
    ASSERT_FALSE(buttons.empty()) << "Ekran Yakala is gold";
    click_in(panel, buttons[0]);
    ASSERT_TRUE(wait_until([&] { return captured_text(log_of("second")) != ""; }, STEP_TIMEOUT)) << log_of("second");
    EXPECT_EQ(captured_text(log_of("second")), SENTENCE);
    EXPECT_EQ(count_of(log_of("second"), "Error saving config"), 0) << log_of("second");

    // Nothing written into the installation, the old file included, nor where the engine was started.
    EXPECT_EQ(listing(prefix), installed);
    EXPECT_FALSE(fs::exists(elsewhere + "/config.json"));
    EXPECT_TRUE(fs::is_empty(elsewhere));
}
