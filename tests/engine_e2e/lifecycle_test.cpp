// The engine's life as a process: one instance, the tray's exit, and an exit
// while a capture still waits on the network.
#include "engine_desktop.hpp"

#include "support/proc_info.hpp"

#include <gmock/gmock.h>

#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>

using namespace tolvaro::testing;
using namespace std::chrono_literals;

namespace {

// The X client that made a window: its id with the server's per-client
// resource bits (Xvfb's mask 0x1fffff) shifted away.
unsigned long client_of(unsigned long window) { return window >> 21; }

// Every window id in `xwininfo -root -tree` output.
std::set<unsigned long> window_ids(const std::string& tree) {
    static const std::regex ID(R"(0x[0-9a-f]+)");
    std::set<unsigned long> ids;
    for (std::sregex_iterator it(tree.begin(), tree.end(), ID), end; it != end; ++it)
        ids.insert(std::stoul(it->str(), nullptr, 16));
    return ids;
}

// Windows created as children of the root, as `xev -root -event substructure` reports them.
std::vector<unsigned long> created_windows(const std::string& events) {
    static const std::regex CREATED(R"(CreateNotify event, serial \d+, synthetic \w+, window 0x[0-9a-f]+,\n)"
                                    R"(\s*parent 0x[0-9a-f]+, window (0x[0-9a-f]+))");
    std::vector<unsigned long> out;
    for (std::sregex_iterator it(events.begin(), events.end(), CREATED), end; it != end; ++it)
        out.push_back(std::stoul((*it)[1], nullptr, 16));
    return out;
}

}  // namespace

TEST_F(EngineDesktop, SecondStartPokesTheFirstWhichShowsItsPanelAgain) {
    ChildProcess first = start_engine("first");
    const std::string panel = wait_until_ready(first, "first");
    ASSERT_FALSE(panel.empty());

    // Closed with its ✕ (38x32, 16 px in from the right, 14 from the top).
    const WindowGeometry g = geometry(panel);
    click_at(g.x + g.width - 16 - 19, g.y + 14 + 16);
    ASSERT_TRUE(wait_until([&] { return panel_of(first.pid()).empty(); }, STEP_TIMEOUT)) << "the panel stayed open";

    // Every window made on the desktop from here on, with the clients that
    // already had one; a small picture's creation shows xev is listening.
    ChildProcess xev({TOLVARO_XEV, "-root", "-event", "substructure"}, x->env(), "", work_dir + "/xev-root.log");
    std::unique_ptr<ImageWindow> marker;
    ASSERT_TRUE(wait_until(
        [&] {
            marker = std::make_unique<ImageWindow>(*x, cv::Mat(8, 8, CV_8UC3, cv::Scalar(0, 0, 255)), 0, 1000);
            return wait_until([&] { return !created_windows(read_file(work_dir + "/xev-root.log")).empty(); }, 1s);
        },
        STEP_TIMEOUT));
    std::string tree;
    ASSERT_EQ(x->run({"/usr/bin/xwininfo", "-root", "-tree"}, &tree), 0);
    std::set<unsigned long> clients_before;
    for (unsigned long id : window_ids(tree)) clients_before.insert(client_of(id));

    ChildProcess second = start_engine("second");
    EXPECT_EQ(second.wait(STEP_TIMEOUT), 0) << log_of("second");
    EXPECT_EQ(count_of(log_of("second"), ALREADY_RUNNING_LINE), 1) << log_of("second");
    EXPECT_TRUE(wait_until([&] { return count_of(log_of("first"), POKE_LINE) == 1; }, STEP_TIMEOUT))
        << log_of("first");
    EXPECT_TRUE(wait_until([&] { return panel_of(first.pid()) == panel; }, STEP_TIMEOUT)) << "the panel stayed closed";

    // Windows came again (the panel's frame), but none from a new client.
    for (unsigned long id : created_windows(read_file(work_dir + "/xev-root.log")))
        EXPECT_TRUE(clients_before.count(client_of(id))) << "window " << std::hex << id << " of a new client";
    std::string shown;
    x->xdotool({"search", "--onlyvisible", "--name", "^tolvaro$"}, &shown);
    for (const std::string& window : words_of(shown)) {
        std::string pid;
        x->xdotool({"getwindowpid", window}, &pid);
        EXPECT_EQ(words_of(pid), std::vector<std::string>{std::to_string(first.pid())}) << "window " << window;
    }
    EXPECT_TRUE(first.running());
}

TEST_F(EngineDesktop, TrayMenuOffersItsEntriesAndCikisEndsTheEngineAndFreesTheLock) {
    ChildProcess engine = start_engine();
    ASSERT_FALSE(wait_until_ready(engine).empty());

    const std::string menu = open_tray_menu(engine.pid());
    ASSERT_FALSE(menu.empty()) << "no menu after a right click on the tray icon";
    // The Turkish entries as the Turkish data reads them; the key names as the English data does.
    const cv::Mat shot = screenshot(menu);
    const std::string entries = read_text(shot, false, TURKISH);
    for (const char* entry : {"Paneli Göster", "Otomatik Yakala", "Alt Yazı Bölgesi Seç", "Dil Paketlerini Yeniden Dene",
                              "Sözlüğü Aç", "Çıkış"})
        EXPECT_NE(line_with(entries, entry), "") << entry << " in:\n" << entries;
    const std::string english = read_text(shot, false);
    EXPECT_NE(line_with(english, "Ekran Yakala (Ctrl+Shift+S)"), "") << english;

    ASSERT_TRUE(choose_menu_entry(menu, "Çıkış"));
    EXPECT_EQ(engine.wait(STEP_TIMEOUT), 0) << log_of();
    EXPECT_FALSE(port_listening(LOCK_PORT));
    EXPECT_THAT(crash_lines(), ::testing::IsEmpty());
    // Nothing ran any more: the engine returned from main, destructors and all.
    EXPECT_EQ(count_of(log_of(), "Engine ended."), 1) << log_of();
}

// A quit while the capture's translation is held by the stand-in.
enum class QuitBy { sigterm, tray_menu };

void PrintTo(QuitBy quit, std::ostream* out) { *out << (quit == QuitBy::sigterm ? "SIGTERM" : "the tray's Çıkış"); }

class HeldCapture : public EngineDesktop, public ::testing::WithParamInterface<QuitBy> {
protected:
    // Shared with the stand-in's threads, which may outlive this fixture's members.
    struct Gate {
        std::mutex mutex;
        std::condition_variable opened;
        bool open = false;
        std::atomic<int> answered{0};
    };

    void SetUp() override {
        EngineDesktop::SetUp();
        // Answers only once the test is over: the capture is mid-flight for
        // as long as the engine lives.
        translate.set_handler([gate = gate](const StubRequest& r) {
            std::unique_lock lock(gate->mutex);
            gate->opened.wait_for(lock, 120s, [&] { return gate->open; });
            ++gate->answered;
            return StubResponse::json(200, google_reply("tr:" + r.param("q"), r.param("q")));
        });
    }
    void TearDown() override {
        {
            std::lock_guard lock(gate->mutex);
            gate->open = true;
        }
        gate->opened.notify_all();
        EngineDesktop::TearDown();
    }

    std::shared_ptr<Gate> gate = std::make_shared<Gate>();
};

TEST_P(HeldCapture, QuitEndsTheEngineAtOnceAndCleanly) {
    show_subtitle(SENTENCE);
    write_strip_config();
    ChildProcess engine = start_engine();
    ASSERT_FALSE(wait_until_ready(engine).empty());

    press_hotkey();
    ASSERT_TRUE(wait_until([&] { return translate.request_count() > 0; }, STEP_TIMEOUT)) << log_of();
    ASSERT_EQ(translated_texts().front(), SENTENCE);

    if (GetParam() == QuitBy::sigterm) {
        ASSERT_GT(engine.pid(), 0);  // kill(-1) would reach every process
        ASSERT_EQ(::kill(engine.pid(), SIGTERM), 0);
    } else {
        const std::string menu = open_tray_menu(engine.pid());
        ASSERT_FALSE(menu.empty());
        ASSERT_TRUE(choose_menu_entry(menu, "Çıkış"));
    }
    EXPECT_EQ(engine.wait(STEP_TIMEOUT), 0) << log_of();
    EXPECT_FALSE(port_listening(LOCK_PORT));
    // It did not wait for the capture: the translation is still held, and
    // the client never gave up on it (8 s) either.
    EXPECT_EQ(gate->answered, 0);
    EXPECT_EQ(count_of(log_of(), "Translation error"), 0) << log_of();
    // Waited for within the bound, then left running: no clean-up under it.
    EXPECT_EQ(count_of(log_of(), "A worker still runs at the end: leaving without clean-up."), 1) << log_of();
    EXPECT_EQ(count_of(log_of(), "Engine ended."), 0) << log_of();
    EXPECT_THAT(crash_lines(), ::testing::IsEmpty()) << log_of();
}

INSTANTIATE_TEST_SUITE_P(QuitBy, HeldCapture, ::testing::Values(QuitBy::sigterm, QuitBy::tray_menu),
                         [](const ::testing::TestParamInfo<QuitBy>& info) {
                             return info.param == QuitBy::sigterm ? "Sigterm" : "TrayMenuCikis";
                         });

// A pack that failed at the start is tried again from the tray at once, not
// at the next start a day later.
TEST_F(EngineDesktop, TrayEntryTriesAFailedLanguagePackAtOnce) {
    write_config({{"ocr_languages", "eng+jpn"}});  // eng is installed, jpn is not
    ChildProcess engine = start_engine();
    ASSERT_FALSE(wait_until_ready(engine).empty());
    ASSERT_TRUE(wait_until([&] { return count_of(log_of(), "Dil paketi indirilemedi (jpn)") == 1; }, STEP_TIMEOUT))
        << log_of();
    EXPECT_EQ(tessdata.request_count(), 1u);

    const std::string menu = open_tray_menu(engine.pid());
    ASSERT_FALSE(menu.empty()) << "no menu after a right click on the tray icon";
    ASSERT_TRUE(choose_menu_entry(menu, "Paketlerini"));
    EXPECT_TRUE(wait_until([&] { return count_of(log_of(), "Dil paketi indirilemedi (jpn)") == 2; }, STEP_TIMEOUT))
        << log_of();
    EXPECT_EQ(tessdata.request_count(), 2u);
    EXPECT_THAT(crash_lines(), ::testing::IsEmpty());
}
