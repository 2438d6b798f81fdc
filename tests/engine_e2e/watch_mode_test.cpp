// Watch mode as a person uses it: turned on from the tray, a player focused,
// subtitles that change every two seconds; the player keeps the keyboard
// focus throughout, the panel follows, the history holds one entry per line.
#include "engine_desktop.hpp"

#include <gmock/gmock.h>

#include <opencv2/imgproc.hpp>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

using namespace tolvaro::testing;

namespace {

const std::string ARTEFACTS = TOLVARO_E2E_ARTEFACT_DIR;
const std::vector<std::string> LINES = {"The quick brown fox", "Where were you last night", "Please close the window"};

// The emerald (#34d399, BGR) of the bubble's new-result dot.
bool shows_emerald(const cv::Mat& shot) {
    if (shot.empty()) return false;
    cv::Mat mask;
    cv::inRange(shot, cv::Scalar(133, 195, 36), cv::Scalar(173, 235, 76), mask);
    return cv::countNonZero(mask) >= 40;
}

// Sentences of the engine log's "Captured text: " lines, in order.
std::vector<std::string> captured_texts(const std::string& log) {
    std::vector<std::string> out;
    static const std::regex LINE("Captured text: ([^\n]*)");
    for (std::sregex_iterator it(log.begin(), log.end(), LINE), end; it != end; ++it) out.push_back((*it)[1]);
    return out;
}

// The history rows read on the panel: the words after each "HH:MM" (OCR may
// add a dot or take the colon for one).
std::vector<std::vector<std::string>> history_rows(const std::string& text) {
    static const std::regex ROW(R"((\d\d)[:.](\d\d)[.,:]?[ \t]+([^\n]+))");
    std::vector<std::vector<std::string>> rows;
    for (std::sregex_iterator it(text.begin(), text.end(), ROW), end; it != end; ++it)
        rows.push_back(words_of((*it)[3]));
    return rows;
}

}  // namespace

TEST_F(EngineDesktop, WatchModeReadsEachNewSubtitleWhileThePlayerKeepsTheFocus) {
    std::filesystem::create_directories(ARTEFACTS);
    show_subtitle("");
    write_strip_config();
    ChildProcess engine = start_engine();
    const std::string panel = wait_until_ready(engine);
    ASSERT_FALSE(panel.empty());
    ASSERT_EQ(x->xdotool({"windowsize", "--sync", panel, "470", "980"}), 0);

    // On from the tray.
    std::string menu = open_tray_menu(engine.pid());
    ASSERT_FALSE(menu.empty());
    ASSERT_TRUE(choose_menu_entry(menu, "Otomatik"));
    ASSERT_TRUE(wait_until([&] { return read_file(config_path()).find("\"auto_capture\": true") !=
                                        std::string::npos; },
                           STEP_TIMEOUT))
        << read_file(config_path());

    EventTester xev(*x);
    ASSERT_TRUE(xev.ok());
    ASSERT_TRUE(focus_steadily(xev.window)) << "focused: " << x->focused_window();
    const std::size_t events_before = xev.events().size();
    std::vector<std::string> focus_seen;  // every other window that held the focus
    auto hold = [&](std::chrono::milliseconds how_long) {
        const auto end = std::chrono::steady_clock::now() + how_long;
        while (std::chrono::steady_clock::now() < end) {
            const std::string focused = x->focused_window();
            if (focused != xev.window) focus_seen.push_back(focused);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    };

    // A new line every two seconds.
    for (const std::string& line : LINES) {
        show_subtitle(line);
        hold(std::chrono::seconds(2));
    }
    ASSERT_TRUE(wait_until([&] { return captured_texts(log_of()).size() >= LINES.size(); }, STEP_TIMEOUT))
        << log_of();
    const PanelView view = watch_panel(panel, [&](const PanelView& v) {
        return words_of(line_with(v.text, "EN:")) == words_of("EN: " + LINES.back());
    }, ARTEFACTS + "/engine-watch-panel.png");
    EXPECT_EQ(words_of(line_with(view.text, "EN:")), words_of("EN: " + LINES.back())) << view.text;

    // The last line stays for ten seconds: nothing more is read.
    hold(std::chrono::seconds(10));
    EXPECT_EQ(captured_texts(log_of()), LINES) << log_of();
    std::vector<std::string> sentences_translated;
    for (const std::string& q : translated_texts())
        if (q.find(' ') != std::string::npos) sentences_translated.push_back(q);
    EXPECT_EQ(sentences_translated, LINES);

    // The player had the focus all along; xev never lost it.
    EXPECT_TRUE(focus_seen.empty()) << ::testing::PrintToString(focus_seen);
    const std::string events = xev.events().substr(events_before);
    EXPECT_EQ(events.find("FocusOut"), std::string::npos) << events;

    // The history: three rows, newest first, each with its time.
    const WindowGeometry g = geometry(panel);
    click_at(g.x + g.width - 127, g.y + 31);
    const std::vector<std::vector<std::string>> expected_rows = {words_of(LINES[2]), words_of(LINES[1]),
                                                                 words_of(LINES[0])};
    const PanelView history = watch_panel(panel, [&](const PanelView& v) { return history_rows(v.text) == expected_rows; },
                                          ARTEFACTS + "/engine-watch-history.png");
    EXPECT_EQ(history_rows(history.text), expected_rows) << history.text;

    // Collapsed into the bubble: the next line waits in the panel and the bubble shows a dot.
    click_at(g.x + g.width - 81, g.y + 31);
    ASSERT_TRUE(wait_until([&] { return panel_of(engine.pid()).empty(); }, STEP_TIMEOUT));
    std::string bubble;
    ASSERT_TRUE(wait_until(
        [&] {
            for (const std::string& w : visible_windows_of(engine.pid()))
                if (geometry(w).width == 220 && geometry(w).height == 120) bubble = w;
            return !bubble.empty();
        },
        STEP_TIMEOUT));
    ASSERT_TRUE(focus_steadily(xev.window));
    const std::size_t events_later = xev.events().size();
    show_subtitle("Turn off the lights");
    ASSERT_TRUE(wait_until([&] { return captured_texts(log_of()).size() == 4; }, STEP_TIMEOUT)) << log_of();
    cv::Mat bubble_shot;
    EXPECT_TRUE(wait_until([&] { return shows_emerald(bubble_shot = screenshot(bubble, ARTEFACTS + "/engine-watch-bubble.png")); },
                           STEP_TIMEOUT));
    hold(std::chrono::seconds(2));
    EXPECT_TRUE(panel_of(engine.pid()).empty());
    EXPECT_TRUE(focus_seen.empty()) << ::testing::PrintToString(focus_seen);
    EXPECT_EQ(xev.events().substr(events_later).find("FocusOut"), std::string::npos);

    // The tray entry shows the state; the panel's toggle shows the same (in the screenshot above).
    menu = open_tray_menu(engine.pid());
    ASSERT_FALSE(menu.empty());
    const cv::Mat menu_shot = screenshot(menu, ARTEFACTS + "/engine-watch-tray-menu.png");
    EXPECT_NE(line_with(read_text(menu_shot, false), "Otomatik Yakala"), "") << read_text(menu_shot, false);
    x->xdotool({"key", "Escape"});
    EXPECT_TRUE(engine.running());
    EXPECT_THAT(crash_lines(), ::testing::IsEmpty());
}
