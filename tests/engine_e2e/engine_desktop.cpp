/*
 * Runs the engine program on an X desktop of its own and handles it from outside, through xdotool,
 * screenshots, OCR and its log. SetUp() has to bring up the folders and the desktop before
 * anything else works; start_over_subtitle() then shows a subtitle, writes the config, starts the
 * engine and waits until it is ready. Reading goes from screenshot() through _ocr() to text or
 * word boxes, and click_in() turns such boxes back into screen positions. Windows travel as the
 * decimal ids xdotool prints, with an empty string for none found.
 */
#include "engine_desktop.hpp"

#include "strip_renderer.hpp"
#include "support/proc_info.hpp"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

namespace tolvaro::testing {
namespace {

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.push_back(line);
    return out;
}

// The panel's gold (#D4AF37) in BGR, and how far a pixel may stray from it.
const cv::Scalar GOLD_BGR(55, 175, 212);
// Applied to each channel alone: blue 31 to 79, green 151 to 199, red 188 to 236.
constexpr int GOLD_TOLERANCE = 24;

}  // namespace

// Cuts text into runs of letters and digits, keeping their case, so that comparisons with OCR
// output don't depend on punctuation or spacing: "'quick' sözlüğe eklendi!" gives quick, sözlüğe,
// eklendi.
std::vector<std::string> words_of(const std::string& text) {
    std::vector<std::string> words;
    std::string word;
    // A word is stored only when a separator follows it; the added space ends a word that runs to
    // the end of the text.
    const std::string padded = text + " ";
    for (std::size_t i = 0; i < padded.size(); ++i) {
        const auto ch = static_cast<unsigned char>(padded[i]);
        // Letters of the Latin-1 and Latin Extended-A blocks (ç ğ ı İ ö ş ü
        // among them) are two UTF-8 bytes led by 0xC3 to 0xC5.
        const bool latin_letter = ch >= 0xC3 && ch <= 0xC5 && i + 1 < padded.size() &&
                                  (static_cast<unsigned char>(padded[i + 1]) & 0xC0) == 0x80;
        if (std::isalnum(ch)) {
            word += padded[i];
        } else if (latin_letter) {
            // Takes both bytes of the letter; i++ skips the second one, which would otherwise be
            // looked at alone and end the word.
            word += padded.substr(i++, 2);
        } else if (!word.empty()) {
            words.push_back(word);
            word.clear();
        }
    }
    return words;
}

// Searches from the end, so after several captures the latest one counts. An empty result means no
// capture has been logged yet, which is what the tests poll for.
std::string captured_text(const std::string& log) {
    const std::string mark = "Captured text: ";
    const auto at = log.rfind(mark);
    if (at == std::string::npos) return "";
    return log.substr(at + mark.size(), log.find('\n', at) - at - mark.size());
}

// Gives the first matching line, or an empty string. The match is exact in case: "eklendi" finds
// the status line but not a button reading "Eklendi".
std::string line_with(const std::string& text, const std::string& needle) {
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.find(needle) != std::string::npos) return line;
    return "";
}

// Returns the non-empty lines below the first one holding the needle, without trailing white
// space. The form feed Tesseract puts at the end of a page counts as white space too, so it adds
// no line.
std::vector<std::string> lines_after(const std::string& text, const std::string& needle) {
    std::vector<std::string> out;
    bool after = false;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
        // Tested before the flag is set, so the line with the needle is itself left out.
        if (after && !line.empty()) out.push_back(line);
        if (line.find(needle) != std::string::npos) after = true;
    }
    return out;
}

EventTester::EventTester(const XSession& session) : _log(session.dir() + "/xev.log") {
    _process = ChildProcess({TOLVARO_XEV}, session.env(), session.dir(), _log);
    // The window is looked up by its whole title, and its id is what the tests later compare with
    // the focused window.
    window = session.wait_for_window("^Event Tester$");
}

void EngineDesktop::SetUp() {
    // Only without a private network (see private_network.cpp) can an earlier
    // test's engine still hold the lock.
    ASSERT_TRUE(wait_until([] { return !port_listening(LOCK_PORT); }, STEP_TIMEOUT))
        << "port 51477 stays held by another program";
    work_dir = make_temp_dir("tolvaro-e2e");
    ASSERT_FALSE(work_dir.empty());
    // Qt wants its runtime folder private (0700, as mkdtemp makes it).
    runtime_dir = make_temp_dir("tolvaro-e2e-runtime");
    // Both extras are needed: focus_steadily() activates windows through the window manager, and
    // wait_until_ready() accepts the engine only once its icon sits in the tray.
    XSession::Options options;
    options.window_manager = true;
    options.tray = true;
    x = std::make_unique<XSession>(options);
    ASSERT_TRUE(x->ok()) << "the X desktop did not come up: " << read_file(x->dir() + "/xvfb.log")
                         << read_file(x->dir() + "/openbox.log") << read_file(x->dir() + "/trayer.log");
}

void EngineDesktop::TearDown() {
    // A failed test's folders stay for a look: logs, screenshots, OCR output.
    if (HasFailure()) {
        std::printf("engine folder kept: %s\n", work_dir.c_str());
        return;
    }
    // With an error code remove_all doesn't throw, so a folder that can't be removed doesn't fail
    // a test that passed.
    std::error_code ignored;
    std::filesystem::remove_all(work_dir, ignored);
    std::filesystem::remove_all(runtime_dir, ignored);
}

// Has to stay below the folder engine_env() passes as XDG_DATA_HOME.
std::string EngineDesktop::config_path() const { return work_dir + "/data/Tolvaro/config.json"; }

void EngineDesktop::write_config(const nlohmann::ordered_json& settings) const {
    std::filesystem::create_directories(work_dir + "/data/Tolvaro");
    // The temporary stream closes at the end of the statement, so the file is complete when an
    // engine is started next.
    std::ofstream(config_path()) << settings.dump(2);
}

nlohmann::ordered_json EngineDesktop::strip_region() {
    return {{"left", STRIP_X}, {"top", STRIP_Y}, {"width", STRIP_W}, {"height", STRIP_H}};
}

// The capture region is the very place where show_subtitle() puts its window, so the two must keep
// using the same STRIP_ constants.
void EngineDesktop::write_strip_config() const {
    write_config({{"capture_region", strip_region()}, {"ocr_languages", "eng"}});
}

// The first call opens the window; later calls swap the picture in the same window, so a test can
// change the subtitle while the engine runs.
void EngineDesktop::show_subtitle(const std::string& text) {
    bench::StripStyle style;
    style.background = bench::StripBackground::plain;
    cv::Mat image = bench::render_strip({text}, style);
    if (strip) strip->replace(image);
    else strip = std::make_unique<ImageWindow>(*x, image, STRIP_X, STRIP_Y);
    ASSERT_TRUE(strip->ok());
}

// Subtitle and config come first, so that the engine finds both when it starts. If it doesn't come
// up, *panel is empty and a failure is already recorded; callers check the panel before going on.
ChildProcess EngineDesktop::start_over_subtitle(std::string* panel) {
    show_subtitle(SENTENCE);
    write_strip_config();
    ChildProcess engine = start_engine();
    *panel = wait_until_ready(engine);
    if (!panel->empty() && x->xdotool({"windowsize", "--sync", *panel, "470", "980"}) != 0)
        ADD_FAILURE() << "the panel could not be resized";
    return engine;
}

// A process gets its environment when it starts, so supabase_url and supabase_key must be set
// before start_engine(); changing them later doesn't reach a running engine.
std::map<std::string, std::string> EngineDesktop::engine_env() const {
    return {
        {"DISPLAY", x->display()},
        {"QT_QPA_PLATFORM", "xcb"},
        {"XDG_DATA_HOME", work_dir + "/data"},
        {"XDG_RUNTIME_DIR", runtime_dir},
        // The tray icon must be an XEmbed client of trayer, never a D-Bus
        // status item of whatever session bus the machine has.
        {"-DBUS_SESSION_BUS_ADDRESS", ""},
        {"TOLVARO_TRANSLATE_URL", translate.base_url()},
        {"TOLVARO_DETECT_URL", detect.base_url()},
        {"TOLVARO_DICTIONARY_URL", dictionary.base_url()},
        {"TOLVARO_LOCAL_SERVER_URL", local_server.base_url()},
        {"TOLVARO_TESSDATA_URL", tessdata.base_url()},
        {"SUPABASE_URL", supabase_url},
        {"SUPABASE_ANON_KEY", supabase_key},
    };
}

ChildProcess EngineDesktop::start_engine(const std::string& name) {
    return ChildProcess({bin_path("tolvaro"), "--engine"}, engine_env(), work_dir, log_path(name));
}

// Lists the log lines that hold a crash mark; a line with two marks is listed twice, so only an
// empty result says something exact.
std::vector<std::string> EngineDesktop::crash_lines(const std::string& name) const {
    std::vector<std::string> out;
    for (const std::string& line : lines_of(log_of(name)))
        for (const std::string& mark : CRASH_MARKS)
            if (line.find(mark) != std::string::npos) out.push_back(line);
    return out;
}

// Waits for the lock port, the hotkey's log line, the tray icon and the panel together, then
// returns the panel's id. On failure it records what was found along with the log and returns an
// empty string.
std::string EngineDesktop::wait_until_ready(ChildProcess& engine, const std::string& name) {
    const pid_t pid = engine.pid();
    std::string panel;
    const bool ready = wait_until(
        [&] {
            // An engine that has exited can't become ready, so the wait ends at once; the check
            // after the wait turns this into a failure.
            if (!engine.running()) return true;
            const auto holders = pids_listening_on(LOCK_PORT);
            // The port must be held by this very process: another engine listening there would
            // otherwise pass for the one just started.
            if (holders.size() != 1 || holders[0] != pid) return false;
            if (log_of(name).find(HOTKEY_READY_LINE) == std::string::npos) return false;
            const std::string icon = tray_icon_of(pid);
            panel = panel_of(pid);
            // And until the start-up balloon beside the tray has gone (3 s): it
            // lies over the panel's top and takes clicks meant for it, and by
            // then the panel's delayed re-shows (up to 800 ms) are over too.
            return !icon.empty() && !panel.empty() && visible_windows_of(pid).size() == 2;
        },
        STEP_TIMEOUT);
    if (!ready || !engine.running()) {
        ADD_FAILURE() << "the engine did not come up (running: " << engine.running() << ", tray icon: '"
                      << tray_icon_of(pid) << "', panel: '" << panel_of(pid)
                      << "', windows: " << ::testing::PrintToString(visible_windows_of(pid)) << "):\n"
                      << log_of(name);
        return "";
    }
    return panel;
}

std::vector<std::string> EngineDesktop::visible_windows_of(pid_t pid) const {
    std::string out;
    x->xdotool({"search", "--onlyvisible", "--pid", std::to_string(pid)}, &out);
    // xdotool prints one decimal id per line. Lines with anything else are dropped, so a message
    // never passes for a window.
    std::vector<std::string> windows;
    for (const std::string& line : lines_of(out))
        if (line.find_first_not_of("0123456789") == std::string::npos) windows.push_back(line);
    return windows;
}

std::string EngineDesktop::panel_of(pid_t pid) const {
    for (const std::string& window : visible_windows_of(pid)) {
        // The panel's minimum size; the bubble, the menu and the icon are smaller.
        const WindowGeometry g = geometry(window);
        if (g.width >= 380 && g.height >= 320) return window;
    }
    return "";
}

// With --shell xdotool prints lines such as WIDTH=470: the key is what stands before the equals
// sign, the number what follows. Other keys are ignored, and a window that is gone gives a default
// geometry.
WindowGeometry EngineDesktop::geometry(const std::string& window) const {
    std::string out;
    WindowGeometry g;
    if (x->xdotool({"getwindowgeometry", "--shell", window}, &out) != 0) return g;
    for (const std::string& line : lines_of(out)) {
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = line.substr(0, eq);
        const int value = std::atoi(line.c_str() + eq + 1);
        if (key == "X") g.x = value;
        else if (key == "Y") g.y = value;
        else if (key == "WIDTH") g.width = value;
        else if (key == "HEIGHT") g.height = value;
    }
    return g;
}

// Takes the largest of trayer's visible windows by area as the tray itself.
WindowGeometry EngineDesktop::tray_area() const {
    std::string out;
    x->xdotool({"search", "--onlyvisible", "--class", "trayer"}, &out);
    WindowGeometry largest;
    for (const std::string& window : lines_of(out)) {
        const WindowGeometry g = geometry(window);
        if (g.width * g.height > largest.width * largest.height) largest = g;
    }
    return largest;
}

// Picks the process's window of at most 64 by 64 pixels whose centre lies in the tray: one of 24
// by 24 at (1000, 0) is tested at (1012, 12).
std::string EngineDesktop::tray_icon_of(pid_t pid) const {
    const WindowGeometry tray = tray_area();
    for (const std::string& window : visible_windows_of(pid)) {
        const WindowGeometry g = geometry(window);
        if (g.width > 0 && g.width <= 64 && g.height <= 64 && tray.contains(g.x + g.width / 2, g.y + g.height / 2))
            return window;
    }
    return "";
}

std::string EngineDesktop::open_tray_menu(pid_t pid) const {
    const std::string icon = tray_icon_of(pid);
    if (icon.empty()) return "";
    // Noted before the right click, since the menu is recognised only as a window that wasn't
    // there before.
    const std::vector<std::string> before = visible_windows_of(pid);
    const WindowGeometry g = geometry(icon);
    click_at(g.x + g.width / 2, g.y + g.height / 2, 3);
    std::string menu;
    wait_until(
        [&] {
            for (const std::string& window : visible_windows_of(pid))
                if (std::find(before.begin(), before.end(), window) == before.end()) menu = window;
            return !menu.empty();
        },
        STEP_TIMEOUT);
    return menu;
}

// Takes a new screenshot and reads it again until the word shows up, as the menu may not be
// painted at first. The word must be a single one in the menu's exact case; false means it never
// appeared.
bool EngineDesktop::choose_menu_entry(const std::string& menu, const std::string& word) const {
    std::optional<cv::Rect> entry;
    // The menu is dark text on a light ground.
    wait_until([&] { return (entry = find_word(screenshot(menu), word, false, TURKISH)).has_value(); }, STEP_TIMEOUT);
    if (!entry) return false;
    click_in(menu, *entry);
    return true;
}

cv::Mat EngineDesktop::screenshot(const std::string& window, const std::string& path) const {
    static int counter = 0;
    // Without a path each shot gets a new number and all are kept in work_dir; with one, the same
    // file is overwritten. A failed shot gives an empty image, which the readers below accept.
    const std::string png = path.empty() ? work_dir + "/shot-" + std::to_string(++counter) + ".png" : path;
    if (!x->screenshot(png, window)) return {};
    return cv::imread(png, cv::IMREAD_COLOR);
}

// Returns the path without its ending: Tesseract writes the text to base.txt and the word boxes to
// base.tsv. An empty string means there was no image or the run failed.
std::string EngineDesktop::_ocr(const cv::Mat& image, bool light_on_dark, const std::string& languages) const {
    if (image.empty()) return "";
    static int counter = 0;
    const std::string base = work_dir + "/ocr-" + std::to_string(++counter);
    cv::Mat gray, big;
    cv::cvtColor(image, gray, cv::COLOR_BGR2GRAY);
    // Turns light text dark: a letter of 230 on a ground of 20 becomes 25 on 235.
    if (light_on_dark) gray = 255 - gray;
    // Tesseract reads dark text on light ground best, and at twice the screen's size.
    cv::resize(gray, big, cv::Size(), OCR_SCALE, OCR_SCALE, cv::INTER_CUBIC);
    cv::imwrite(base + ".png", big);
    // One column of lines, as text and as word boxes.
    if (x->run({TOLVARO_TESSERACT, base + ".png", base, "-l", languages, "--psm", "4", "txt", "tsv"}, nullptr,
               std::chrono::seconds(60)) != 0)
        return "";
    return base;
}

std::string EngineDesktop::read_text(const cv::Mat& image, bool light_on_dark, const std::string& languages) const {
    const std::string base = _ocr(image, light_on_dark, languages);
    return base.empty() ? "" : read_file(base + ".txt");
}

std::optional<cv::Rect> EngineDesktop::find_word(const cv::Mat& image, const std::string& word, bool light_on_dark,
                                                 const std::string& languages) const {
    const std::string base = _ocr(image, light_on_dark, languages);
    if (base.empty()) return std::nullopt;
    // level page block paragraph line word left top width height confidence text
    for (const std::string& row : lines_of(read_file(base + ".tsv"))) {
        std::istringstream fields(row);
        int level = 0, page, block, paragraph, line, number, left, top, width, height;
        double confidence;
        std::string text;
        // The heading row fails at its first field and rows without text at the last, so both are
        // skipped here.
        if (!(fields >> level >> page >> block >> paragraph >> line >> number >> left >> top >> width >> height >>
              confidence >> text))
            continue;
        // Level 5 marks the rows of single words. Boxes are measured in the enlarged picture, so
        // they are divided back: at a scale of 2, a left edge of 240 is 120 in the window.
        if (level == 5 && words_of(text) == std::vector<std::string>{word})
            return cv::Rect(static_cast<int>(left / OCR_SCALE), static_cast<int>(top / OCR_SCALE),
                            static_cast<int>(width / OCR_SCALE), static_cast<int>(height / OCR_SCALE));
    }
    return std::nullopt;
}

// Returns the last view even when the condition was never met, so callers must check it again.
// Picture and text belong to the same shot, and a given path ends up holding that shot.
EngineDesktop::PanelView EngineDesktop::watch_panel(const std::string& panel,
                                                    const std::function<bool(const PanelView&)>& done,
                                                    const std::string& path) const {
    PanelView view;
    wait_until(
        [&] {
            view.shot = screenshot(panel, path);
            view.text = read_text(view.shot);
            return done(view);
        },
        STEP_TIMEOUT);
    return view;
}

void EngineDesktop::click_in(const std::string& window, const cv::Rect& button, int mouse_button) const {
    // The button's place is relative to the window: with the window at x 100, a button at 20 that
    // is 200 wide is clicked at 220. The position is asked for anew, as the window may have moved.
    const WindowGeometry g = geometry(window);
    click_at(g.x + button.x + button.width / 2, g.y + button.y + button.height / 2, mouse_button);
}

std::vector<cv::Rect> EngineDesktop::gold_buttons(const cv::Mat& panel) {
    std::vector<cv::Rect> buttons;
    if (panel.empty()) return buttons;
    cv::Mat mask, labels, stats, centroids;
    const cv::Scalar off(GOLD_TOLERANCE, GOLD_TOLERANCE, GOLD_TOLERANCE);
    cv::inRange(panel, GOLD_BGR - off, GOLD_BGR + off, mask);
    const int count = cv::connectedComponentsWithStats(mask, labels, stats, centroids, 8);
    // Label 0 is the background, so the buttons start at 1.
    for (int i = 1; i < count; ++i) {
        // The label's letters leave holes in the gold, so half the box is enough: a box of 100 by
        // 30 needs 1500 gold pixels.
        const cv::Rect box(stats.at<int>(i, cv::CC_STAT_LEFT), stats.at<int>(i, cv::CC_STAT_TOP),
                           stats.at<int>(i, cv::CC_STAT_WIDTH), stats.at<int>(i, cv::CC_STAT_HEIGHT));
        // A filled button, not gold-ish glyph edges: mostly gold over its box.
        if (box.height >= 20 && box.height <= 80 && box.width >= 60 &&
            stats.at<int>(i, cv::CC_STAT_AREA) * 2 >= box.area())
            buttons.push_back(box);
    }
    // Top to bottom, so an index follows the order of the cards on the panel.
    std::sort(buttons.begin(), buttons.end(), [](const cv::Rect& a, const cv::Rect& b) { return a.y < b.y; });
    return buttons;
}

// Keeps the gold buttons that span at least six tenths of the panel: 282 pixels of a panel 470
// wide. The order from gold_buttons() stays.
std::vector<cv::Rect> EngineDesktop::card_buttons(const cv::Mat& panel) {
    std::vector<cv::Rect> cards;
    for (const cv::Rect& button : gold_buttons(panel))
        if (button.width * 10 >= panel.cols * 6) cards.push_back(button);
    return cards;
}

void EngineDesktop::click_at(int px, int py, int button) const {
    // Move and click go in one call, and --sync waits for the pointer to arrive before the click
    // is sent.
    x->xdotool({"mousemove", "--sync", std::to_string(px), std::to_string(py), "click", std::to_string(button)});
}

// True only once the window has held the focus for 1.5 seconds on end. If another window takes it,
// the count starts over and the window is activated again, so a brief focus isn't enough.
bool EngineDesktop::focus_steadily(const std::string& window) const {
    using clock = std::chrono::steady_clock;
    std::optional<clock::time_point> held_since;
    return wait_until(
        [&] {
            if (x->focused_window() != window) {
                held_since.reset();
                x->xdotool({"windowactivate", "--sync", window});
                return false;
            }
            if (!held_since) held_since = clock::now();
            return clock::now() - *held_since >= std::chrono::milliseconds(1500);
        },
        STEP_TIMEOUT);
}

// No window is named, so xdotool sends the keys through XTEST as if typed, to whatever has the
// focus; for a named window it would send synthetic events instead.
void EngineDesktop::press_hotkey() const { x->xdotool({"key", "ctrl+shift+s"}); }

// One entry per request to the translation stub, repeats included, so a text asked for twice
// appears twice.
std::vector<std::string> EngineDesktop::translated_texts() const {
    std::vector<std::string> texts;
    for (const StubRequest& r : translate.requests()) texts.push_back(r.param("q"));
    return texts;
}

}  // namespace tolvaro::testing
