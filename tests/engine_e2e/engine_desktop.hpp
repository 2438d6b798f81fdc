#pragma once

// The real `tolvaro --engine` process on a private X desktop (Xvfb, openbox
// and trayer), a subtitle strip on the screen and stand-ins on loopback for
// every outside service. What the tests check is what a person would see and
// do: screenshots read by tesseract, clicks and keys through xdotool.
#include "support/service_standins.hpp"
#include "support/stub_http_server.hpp"
#include "support/test_process.hpp"
#include "support/x_session.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace tolvaro::testing {

const std::string POKE_LINE = "Başka bir başlatma isteği algılandı, panel öne getiriliyor.";
const std::string ALREADY_RUNNING_LINE = "Başka bir örnek zaten çalışıyor, onu öne getirip çıkılıyor.";
const std::string HOTKEY_READY_LINE = "observing Ctrl+Shift+S";
// What a crash or an escaped exception leaves on standard error.
const std::vector<std::string> CRASH_MARKS = {"terminate called", "Segmentation", "Aborted", "core dumped",
                                              "QThread: Destroyed while thread"};

// A window's place on the screen and its size, as xdotool reports them.
struct WindowGeometry {
    int x = 0, y = 0, width = 0, height = 0;
    bool contains(int px, int py) const { return px >= x && py >= y && px < x + width && py < y + height; }
};

// xev: its window, and the events that reached it.
class EventTester {
public:
    explicit EventTester(const XSession& session);
    bool ok() const { return !window.empty(); }
    std::string events() const { return read_file(_log); }

    std::string window;

private:
    std::string _log;
    ChildProcess _process;
};

class EngineDesktop : public ::testing::Test {
protected:
    static constexpr int STRIP_X = 100, STRIP_Y = 700, STRIP_W = 640, STRIP_H = 90;
    static constexpr std::uint16_t LOCK_PORT = 51477;
    // The sentence on the strip, and what the translate stand-in answers.
    static inline const std::string SENTENCE = "The quick brown fox";
    static inline const std::map<std::string, std::string> TRANSLATIONS = {
        {"The quick brown fox", "Hızlı kahverengi tilki"},
        {"the", "bu"},
        {"quick", "hızlı"},
        {"brown", "kahverengi"},
        {"fox", "tilki"},
    };
    static constexpr auto STEP_TIMEOUT = std::chrono::seconds(60);

    void SetUp() override;
    void TearDown() override;

    // config.json in the engine's user-data folder (XDG_DATA_HOME below the working folder).
    std::string config_path() const;
    void write_config(const nlohmann::ordered_json& settings) const;
    static nlohmann::ordered_json strip_region();
    // Settings for a capture of the strip with English OCR only.
    void write_strip_config() const;
    // A subtitle strip with `text` at the strip's place on the screen.
    void show_subtitle(const std::string& text);

    // SENTENCE on the strip, settings for it, and an engine that is ready,
    // its panel (`*panel`) tall enough for every card of the sentence.
    ChildProcess start_over_subtitle(std::string* panel);

    // The environment of an engine on this desktop, reaching only the stand-ins.
    std::map<std::string, std::string> engine_env() const;
    // `tolvaro --engine` in the working folder, its output in `<name>.log` there.
    ChildProcess start_engine(const std::string& name = "engine");
    std::string log_path(const std::string& name = "engine") const { return work_dir + "/" + name + ".log"; }
    std::string log_of(const std::string& name = "engine") const { return read_file(log_path(name)); }
    // Lines of `name`'s log that begin a crash report.
    std::vector<std::string> crash_lines(const std::string& name = "engine") const;

    // Until `engine` holds the lock, observes the hot-key, shows its panel and,
    // with a tray host, has docked its icon. The panel's window id ("" on failure).
    std::string wait_until_ready(ChildProcess& engine, const std::string& name = "engine");
    // The visible top-level panel of process `pid`, "" when none is shown.
    std::string panel_of(pid_t pid) const;
    // Visible windows whose _NET_WM_PID is `pid`.
    std::vector<std::string> visible_windows_of(pid_t pid) const;
    WindowGeometry geometry(const std::string& window) const;
    // The tray host's panel, and the icon `pid` docked inside it ("" when none).
    WindowGeometry tray_area() const;
    std::string tray_icon_of(pid_t pid) const;

    // Right-clicks the engine's tray icon; the menu's window once it shows ("" when none).
    std::string open_tray_menu(pid_t pid) const;
    // Clicks the entry of `menu` that tesseract reads as `word` (with the
    // Turkish data: the entries are Turkish); false when none does.
    bool choose_menu_entry(const std::string& menu, const std::string& word) const;

    // A PNG of `window` in the working folder (or at `path`), decoded.
    cv::Mat screenshot(const std::string& window, const std::string& path = "") const;
    // The text tesseract reads in `image` (light text on dark is inverted
    // first) with the data of `languages`: English by default, TURKISH for
    // the product's own texts (its model takes an English "q" for a "g").
    static constexpr const char* TURKISH = "tur";
    std::string read_text(const cv::Mat& image, bool light_on_dark = true, const std::string& languages = "eng") const;
    // Where tesseract reads the one word `word` in `image`, in its coordinates.
    std::optional<cv::Rect> find_word(const cv::Mat& image, const std::string& word, bool light_on_dark = true,
                                      const std::string& languages = "eng") const;
    struct PanelView {
        cv::Mat shot;
        std::string text;
    };
    // Screenshots of `panel` (the last one kept at `path` when given) read
    // until `done` holds for one; that view, whether or not it came.
    PanelView watch_panel(const std::string& panel, const std::function<bool(const PanelView&)>& done,
                          const std::string& path = "") const;
    // Clicks the middle of `button`, a rectangle of `window`'s own coordinates.
    void click_in(const std::string& window, const cv::Rect& button, int mouse_button = 1) const;

    // The buttons in the panel's gold (Ekran Yakala and every card's add
    // button), top to bottom, in window coordinates.
    static std::vector<cv::Rect> gold_buttons(const cv::Mat& panel);
    // Add buttons of the word cards: the gold buttons as wide as a card.
    static std::vector<cv::Rect> card_buttons(const cv::Mat& panel);

    // Pointer moved to (x, y) on the screen, then a click of `button`.
    void click_at(int x, int y, int button = 1) const;
    // Activates `window` until it has kept the focus for a while: the panel
    // takes the focus when it comes up at the start.
    bool focus_steadily(const std::string& window) const;
    // Ctrl+Shift+S typed through XTEST, as a keyboard would.
    void press_hotkey() const;

    // Request parameters `q` the translate stand-in received.
    std::vector<std::string> translated_texts() const;

    std::string work_dir;
    std::string runtime_dir;
    std::unique_ptr<XSession> x;
    std::unique_ptr<ImageWindow> strip;
    StubHttpServer translate{[](const StubRequest& r) {
        const std::string q = r.param("q");
        auto it = TRANSLATIONS.find(q);
        return StubResponse::json(200, google_reply(it == TRANSLATIONS.end() ? "tr:" + q : it->second, q));
    }};
    StubHttpServer detect{
        [](const StubRequest& r) { return StubResponse::json(200, google_reply("x", r.param("q"))); }};
    StubHttpServer dictionary{[](const StubRequest&) { return StubResponse::json(404, "{}"); }};
    StubHttpServer local_server{
        [](const StubRequest&) { return StubResponse::json(200, R"({"access_token":null,"user_id":null})"); }};
    StubHttpServer tessdata{[](const StubRequest&) { return StubResponse::json(404, "Not Found"); }};
    std::string supabase_url = "http://127.0.0.1:9";
    std::string supabase_key = "anon-key";

private:
    static constexpr double OCR_SCALE = 2.0;
    // Tesseract's .txt and .tsv of `image`, prepared; their common path
    // without extension, "" on failure.
    std::string _ocr(const cv::Mat& image, bool light_on_dark, const std::string& languages) const;
};

// Words of `text` (letters and digits only), in order.
std::vector<std::string> words_of(const std::string& text);
// The text after the last "Captured text: " of an engine log ("" when none).
std::string captured_text(const std::string& log);
// The first line of `text` that holds `needle` ("" when none), and the
// non-empty lines after it, trimmed.
std::string line_with(const std::string& text, const std::string& needle);
std::vector<std::string> lines_after(const std::string& text, const std::string& needle);

}  // namespace tolvaro::testing
