// tolvaro-engine-bench [--pairs N] [--warm N] [--starts N] [--latency-ms L] [--connect-ms C] [--roads N]
//                      [--watch N] [--idle-s S] [--video 0|1]
// tolvaro-engine-bench --save-strips DIR
//   writes the strips of the capture road and of the roads under DIR/capture
//   and DIR/roads, each with a truth.tsv for tolvaro-ocr-bench, and stops.
// The real controller end to end: a private Xvfb to grab from, the real OCR
// and loopback stand-ins for every outside service that answer after L ms,
// keep connections open and wait C ms before a new connection's first reply
// (what the handshakes of a real network cost).
//   start:   `tolvaro --engine` as a new process until its panel is mapped.
//   road:    trigger_capture() to the cards rendered, with the product's
//            concurrent word fetch against the one-word-after-the-other loop,
//            capture by capture in turn (A B B A ...) so load drift cancels;
//            a new sentence each pair (cold-ish), then a repeated one (warm).
//   memory:  VmRSS idle with the models loaded and after every capture.
//   watch:   watch mode, a new strip to its cards N times; CPU with the band
//            unchanged, watcher on against off (watch_bench.cpp).
//   video:   mpv playing the test videos with soft subtitles, watch mode on:
//            per background cues read, exact, duplicates, junk, latency from
//            the cue's start to its cards, CPU during playback (watch_bench.cpp).
//   roads:   N different 10-word sentences through four roads, capture by
//            capture in turn: one request after the other without connection
//            reuse, the road before the pool (sentence first, then the words
//            four at a time, no reuse), and the product's with a cold and then
//            a warm lasting look-up cache.
#include "engine_start.hpp"
#include "stage_clock.hpp"
#include "watch_bench.hpp"

#include "common/logging.hpp"
#include "dictionary/dictionary_bridge.hpp"
#include "ocr/ocr_engine.hpp"
#include "overlay/overlay_window.hpp"
#include "roles/engine/engine_parts.hpp"
#include "roles/engine/tolvaro_app.hpp"
#include "startup/config_manager.hpp"
#include "switchable_translator.hpp"
#include "strip_renderer.hpp"
#include "support/proc_info.hpp"
#include "support/stub_http_server.hpp"
#include "support/test_process.hpp"
#include "support/x_session.hpp"
#include "vocabulary/lookup_cache.hpp"
#include "vocabulary/translator.hpp"

#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>

#include <QApplication>
#include <QEventLoop>
#include <QTimer>

#include <malloc.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace tolvaro;
using namespace tolvaro::bench;
using tolvaro::testing::ImageWindow;
using tolvaro::testing::StubHttpServer;
using tolvaro::testing::StubRequest;
using tolvaro::testing::StubResponse;
using tolvaro::testing::XSession;

namespace {

// The engine's capture_region and the place of the strip's window on the Xvfb both come from these
// numbers. They have to change together, or the grab misses the strip.
constexpr int STRIP_X = 100, STRIP_Y = 700, STRIP_W = 640, STRIP_H = 90;
// Without a private network namespace each start waits for this port to come free. The messages in
// measure_starts spell the number out as text, so a change here has to be made there as well.
constexpr std::uint16_t LOCK_PORT = 51477;
// Upper limit for one capture, so that a capture whose outcome never arrives becomes a failed run
// and does not stop the bench.
constexpr int CAPTURE_TIMEOUT_MS = 60000;
constexpr int IDLE_SETTLE_MS = 2000;
constexpr int ENGINE_IDLE_MS = 1000;
// Positions in the list of all captures of the capture road, both modes counted. The defaults make
// 20 new and 5 repeated pairs, so 50 captures, and the late figure is then the last one. Shorter
// runs clamp both to the number of captures made.
constexpr std::size_t MEMORY_EARLY = 10, MEMORY_LATE = 50;

// Subtitle lines of 6 to 7 words with few words in common, so that a new
// sentence mostly means new word requests too.
const std::vector<std::string> SENTENCES = {
    "Where did you hide the golden key?",
    "My brother never liked cold winter mornings.",
    "Please bring two glasses of fresh water.",
    "The captain wants everyone on deck now.",
    "Nobody heard a single word she said.",
    "Tomorrow we travel across those mountains.",
    "Keep your voice down, guards are sleeping.",
    "Listen carefully before making any promises.",
    "Her garden grows roses every summer.",
    "I forgot my umbrella at the station.",
    "This old bridge could collapse any minute.",
    "Grandmother tells wonderful stories after dinner.",
    "Which train leaves first for London?",
    "They painted our kitchen bright yellow yesterday.",
    "Someone is knocking loudly at the door.",
    "Pack warm clothes because snow is coming.",
    "His letter arrived three weeks too late.",
    "Can you explain this strange map?",
    "The children laughed during the whole movie.",
    "Stop running, that floor is still wet.",
};

// Ten-word lines, drawn as two lines of five, with few words in common.
const std::vector<std::vector<std::string>> TEN_WORD_LINES = {
    {"Every sailor knows the harbor", "lights guide ships home safely."},
    {"Quiet snow covered our village", "before anybody woke this morning."},
    {"Honest merchants rarely sell cheap", "silver rings near the market."},
    {"Young pilots practice landing planes", "during strong autumn winds daily."},
    {"Clever foxes avoid farmers who", "guard chickens with loud dogs."},
    {"Ancient libraries keep forgotten maps", "drawn by monks centuries ago."},
    {"Brave firefighters rescued three kittens", "from a burning barn tonight."},
    {"Tired students finished their difficult", "exam just before lunch break."},
    {"Strange noises echoed through empty", "hallways of the abandoned hospital."},
    {"Wealthy families often hire private", "teachers for their spoiled children."},
    {"Fresh bread smells wonderful when", "bakers open shop doors early."},
    {"Careful drivers slow down near", "schools because kids cross suddenly."},
    {"Distant thunder warned hikers to", "leave the rocky peak quickly."},
    {"Famous painters sometimes destroy unfinished", "canvases they secretly dislike afterwards."},
    {"Hungry bears search rivers for", "salmon swimming upstream each spring."},
    {"Loyal soldiers defended the castle", "gates against enemy attacks bravely."},
    {"Small bakeries sell delicious pastries", "filled with sweet cherry jam."},
    {"Gentle waves washed colorful shells", "onto sandy beaches after storms."},
    {"Busy doctors rarely get enough", "sleep during long hospital shifts."},
    {"Old sailors tell scary legends", "about giant monsters beneath oceans."},
};

// The user's saved words, as the backend lists them.
const char* SAVED_WORDS = R"([{"english":"water"},{"english":"Door"},{"english":"summer"},{"english":"map"}])";

// Stays all zero when there was no sample, so a printed 0.0/0.0/0.0 means nothing was measured
// rather than that it took no time.
struct Spread {
    double min = 0, median = 0, max = 0;
};

// Takes the samples by value because it sorts them, and callers keep theirs in capture order. An
// even count averages the two middle values: 4, 1, 3, 2 gives 1, 2.5 and 4; an odd count takes the
// middle one.
Spread spread(std::vector<double> v) {
    if (v.empty()) return {};
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    const double median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    return {v.front(), median, v.back()};
}

// Always min/median/max in that order with one decimal, so 1, 2.5 and 4 print as 1.0/2.5/4.0. The
// table headers rely on this order.
std::string fmt(const Spread& s, const char* unit = "") {
    char out[96];
    std::snprintf(out, sizeof out, "%.1f/%.1f/%.1f%s", s.min, s.median, s.max, unit);
    return out;
}

// The kernel ends the line with a newline, which has to go before the core count can follow on the
// same line. Printed at several points so that a run made on a busy machine can be recognised from
// its output.
std::string load_line() {
    std::string line = testing::read_file("/proc/loadavg");
    while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.pop_back();
    return line + " (" + std::to_string(std::thread::hardware_concurrency()) + " cores)";
}

// The handler that was active before main installed the filter. It is null until main stores it,
// which is why the filter tests it before passing a message on.
QtMessageHandler qt_default_handler = nullptr;

// The offscreen platform says so at every raise() and fade step of the panel: noise here.
void drop_offscreen_notes(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    // Only messages with this exact beginning are dropped; all others go on to the previous
    // handler, so real Qt warnings still show.
    if (message.startsWith(QStringLiteral("This plugin does not support "))) return;
    if (qt_default_handler) qt_default_handler(type, context, message);
}

// Runs the event loop for `ms`.
void pump_for(int ms) {
    // A nested event loop rather than a sleep: queued signals, timers and paint events of the
    // controller are still handled while the time passes.
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

StubResponse serve(const StubRequest& r, int latency_ms) {
    StubResponse out;
    if (r.path == "/translate_a/single") {
        // Nested arrays: a list of segments, each with the translated text first and the source
        // text second, then null and the language. The word door comes back as tr:door, so a
        // translation can be told from its source.
        const nlohmann::json reply = {{{"tr:" + r.param("q"), r.param("q"), nullptr, nullptr, 10}}, nullptr, "en"};
        out = StubResponse::json(200, reply.dump());
    } else if (r.path.rfind("/api/v2/entries/en/", 0) == 0) {
        // The word is what follows the last slash of the path. It is put back into the phonetic
        // and the definition, so every word gets an entry of its own and none is reported as
        // unknown.
        const std::string word = r.path.substr(r.path.rfind('/') + 1);
        const nlohmann::json entry = {
            {"word", word},
            {"phonetic", "/" + word + "/"},
            {"meanings",
             {{{"partOfSpeech", "noun"}, {"definitions", {{{"definition", "A " + word + "."}, {"example", "e"}}}}}}}};
        // The explicit array() makes it plain that a single entry is still sent as a list with one
        // element.
        out = StubResponse::json(200, nlohmann::json::array({entry}).dump());
    } else if (r.path == "/api/session") {
        out = StubResponse::json(200, R"({"access_token":"t","user_id":"u"})");
    } else if (r.path == "/rest/v1/words") {
        out = StubResponse::json(200, SAVED_WORDS);
    } else {
        out = StubResponse::json(404, "Not Found");  // language packs
    }
    // Set after the branches, so every reply has the same latency, the 404 included. The extra
    // wait of a new connection is not part of this; the server adds it through its connection
    // delay.
    out.delay_ms = latency_ms;
    return out;
}

// The outside services on loopback stand-ins, one per host as deployed
// (translation and detection, dictionary, the rest), in a child process: the
// stand-ins keep a thread and a record per request, which must count neither
// in this process's resident size nor against its cores' share of locks.
class StandInProcess {
public:
    // The values are indices into the port array and HOSTS is its size, so a new host goes before
    // HOSTS and the numbers must stay without gaps.
    enum Host { TRANSLATE = 0, DICTIONARY = 1, OTHER = 2, HOSTS = 3 };

    // Forks: call before this process starts any thread.
    StandInProcess(int latency_ms, int connect_ms) {
        // The first pipe brings the port numbers from the child to the parent. The second carries
        // no data: the child reads from it until the parent's end is closed, and that ends the
        // child. If a pipe cannot be made, the ports stay zero and ok() reports it.
        int ready[2], control[2];
        if (::pipe(ready) != 0 || ::pipe(control) != 0) return;
        // A failed fork needs no branch of its own: the parent closes its writing end below, the
        // read then finds end of file, and the ports stay zero.
        _pid = ::fork();
        if (_pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            ::close(ready[0]);
            ::close(control[1]);
            {
                // The braces around this block end the servers' lives before _exit, which runs no
                // destructors. The child never returns from this constructor, so it cannot go on
                // to run the bench a second time.
                std::vector<std::unique_ptr<StubHttpServer>> services;
                std::array<std::uint16_t, HOSTS> ports{};
                for (int i = 0; i < HOSTS; ++i) {
                    // The handler takes the latency by value. One server per host gives each a
                    // port of its own, which lets the bench count new connections host by host.
                    services.push_back(std::make_unique<StubHttpServer>(
                        [latency_ms](const StubRequest& r) { return serve(r, latency_ms); }));
                    // Connections must stay open between requests, or the roads that reuse them
                    // would have nothing to gain over those that do not.
                    services.back()->set_keep_alive(true);
                    // Makes only the first reply of a connection slower. With the defaults, a
                    // first request costs about 60 + 30 ms and a later one on the same connection
                    // about 30 ms.
                    services.back()->set_connection_delay_ms(connect_ms);
                    ports[static_cast<std::size_t>(i)] = services.back()->port();
                }
                // Three ports of two bytes each, 6 bytes in one write. A pipe takes such a small
                // write as a whole, so the parent gets everything with its single read.
                [[maybe_unused]] auto written = ::write(ready[1], ports.data(), sizeof ports);
                ::close(ready[1]);
                // Until the bench closes its end.
                for (char c; ::read(control[0], &c, 1) > 0;) {
                }
            }
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(control[0]);
        _control = control[1];
        // Blocks until the child's servers have their ports. The parent has already closed its own
        // copy of the writing end, so a child that dies early gives end of file and not an endless
        // wait. A short read clears all ports, so there are either three or none.
        if (::read(ready[0], _ports.data(), sizeof _ports) != sizeof _ports) _ports = {};
        ::close(ready[0]);
    }
    // The order matters: closing the pipe lets the child's read return, and only then can waitpid
    // come back. Waiting first would block for ever.
    ~StandInProcess() {
        if (_control >= 0) ::close(_control);
        if (_pid > 0) ::waitpid(_pid, nullptr, 0);
    }
    // A copy would close the same descriptor and wait for the same child a second time.
    StandInProcess(const StandInProcess&) = delete;
    StandInProcess& operator=(const StandInProcess&) = delete;

    // Looking at the first port is enough, because the constructor fills the whole array or clears
    // it. Zero is never the port of a listening server.
    bool ok() const { return _ports[0] != 0; }
    std::string base_url(Host host) const {
        return "http://127.0.0.1:" + std::to_string(_ports[static_cast<std::size_t>(host)]);
    }

private:
    pid_t _pid = -1;
    int _control = -1;
    std::array<std::uint16_t, HOSTS> _ports{};
};

// Only the region and the OCR language are set here. The region has to match where the strip
// window is placed, and the language keeps OCR to the English sentences the strips show.
nlohmann::ordered_json engine_config() {
    return {{"capture_region", {{"left", STRIP_X}, {"top", STRIP_Y}, {"width", STRIP_W}, {"height", STRIP_H}}},
            {"ocr_languages", "eng"}};
}

// ---- start -------------------------------------------------------------

struct StartRun {
    // panel_ms comes from the X server's map event. The optional times are read from the engine's
    // log afterwards and stay empty when their line is not found, so one run can have a panel time
    // but lack a stage.
    double panel_ms = 0;
    std::optional<double> tesseract_ms, models_ms, widgets_ms, session_load_ms;
    double rss_mb = 0;
    int exit_code = -1;
    double exit_ms = 0;
};

// One start from spawn to exit. The order is fixed: wait for the panel, let the engine idle, read
// its memory while it lives, stop it, then read the log. Returns nothing, after printing why, when
// the port stays taken or no panel appears.
std::optional<StartRun> start_engine_once(const XSession& x, MapWatcher& watcher, const std::string& dir, int index,
                                         bool private_network) {
    // In the shared namespace the port must be free, or the new engine only pokes the old one.
    if (!private_network &&
        !testing::wait_until([] { return !testing::port_listening(LOCK_PORT); }, std::chrono::seconds(30))) {
        std::string holders;
        // Names the processes that still hold the port, so that a leftover engine can be found and
        // ended.
        for (pid_t pid : testing::pids_listening_on(LOCK_PORT)) holders += " " + std::to_string(pid);
        std::printf("  start %d: 127.0.0.1:%u still held by pid%s after 30 s\n", index, LOCK_PORT, holders.c_str());
        return std::nullopt;
    }
    const std::string log = dir + "/engine-" + std::to_string(index) + ".log";
    // Done before the spawn, so that map events left over from an earlier engine are out of the
    // way.
    watcher.drain();
    // Two clocks are read together: the wall clock to compare with the times written in the
    // engine's log, and now_ms() to subtract from the time the watcher gives for the panel.
    const auto spawn_wall = std::chrono::system_clock::now();
    const double spawn = now_ms();
    EngineProcess child({testing::bin_path("tolvaro"), "--engine"},
                        {{"QT_QPA_PLATFORM", "xcb"}, {"DISPLAY", x.display()}, {"XDG_DATA_HOME", dir + "/data"}},
                        dir, log, private_network);
    const pid_t pid = child.pid();
    // The callback lets the wait end early when the engine has died, which saves the full 30
    // seconds for each start that crashes.
    auto shown = watcher.wait_for_window_of(pid, [&] { return child.running(); }, std::chrono::seconds(30));
    if (!shown) {
        const int code = child.wait(std::chrono::seconds(5));
        // Prints only the last 600 characters of the log, where the reason usually stands: a log
        // of 1000 characters is shown from position 400, a shorter one in full.
        const std::string text = testing::read_file(log);
        std::printf("  start %d: no panel (exit %d); the log ends:\n%s\n", index, code,
                    text.substr(text.size() > 600 ? text.size() - 600 : 0).c_str());
        return std::nullopt;
    }
    StartRun run;
    run.panel_ms = *shown - spawn;
    // The same pause after each panel, so that the memory of different starts is read at the same
    // point of their lives. It must be read before SIGTERM, since /proc has no figures for a
    // process that has ended.
    std::this_thread::sleep_for(std::chrono::milliseconds(ENGINE_IDLE_MS));
    run.rss_mb = resident_mb(std::to_string(pid));
    // Taken before the signal goes out, so exit_ms covers the whole shutdown. The wait is limited
    // to 10 seconds.
    const double stop = now_ms();
    ::kill(pid, SIGTERM);
    run.exit_code = child.wait(std::chrono::seconds(10));
    run.exit_ms = now_ms() - stop;
    // Read only after the engine has ended, so that lines written late are in it. The search texts
    // below must follow the wording of the engine's log messages, or the stage is lost from the
    // figures.
    const std::string text = testing::read_file(log);
    run.tesseract_ms = log_offset_ms(text, "Tesseract", spawn_wall);
    run.models_ms = log_offset_ms(text, "Primary OCR engine (PP-OCR)", spawn_wall);
    // This message serves as the mark for the widgets being built. It works because the private
    // Xvfb has no system tray, so the engine logs it after its panel is made.
    run.widgets_ms = log_offset_ms(text, "System tray is not available", spawn_wall);
    run.session_load_ms = log_number_after(text, "PP-OCR sessions created in ");
    return run;
}

struct StartFigures {
    Spread panel, rss;
};

// Runs one start more than asked for: run 0 fills the file caches and is printed but not counted,
// so 10 starts mean 11 processes. If the X server cannot be watched, the figures stay zero and the
// rest of the bench still runs.
StartFigures measure_starts(const XSession& x, int starts, const std::string& dir) {
    const bool private_network = private_network_available();
    std::printf("\nstart: `tolvaro --engine` (xcb) on the private Xvfb to its panel mapped, %d starts after 1 "
                "not counted, %s\nload: %s\n",
                starts,
                private_network ? "each in a network namespace of its own (its own 127.0.0.1:51477)"
                                : "in the shared network namespace (waiting for 127.0.0.1:51477 each time)",
                load_line().c_str());
    MapWatcher watcher(x.display());
    if (!watcher.ok()) {
        std::printf("  cannot watch the X server\n");
        return {};
    }

    std::vector<double> panel, tesseract, models, widgets, sessions, rss, exits, trips;
    std::vector<int> codes;
    for (int i = 0; i <= starts; ++i) {
        auto run = start_engine_once(x, watcher, dir, i, private_network);
        // A failed start has already printed its reason and is left out of all figures. The
        // summary names the number of panels it rests on.
        if (!run) continue;
        std::printf("  start %2d: panel %.1f ms, rss %.1f MB, exit %d after %.0f ms%s\n", i, run->panel_ms,
                    run->rss_mb, run->exit_code, run->exit_ms, i == 0 ? " (not counted)" : "");
        if (i == 0) continue;
        panel.push_back(run->panel_ms);
        // Each stage is added only when the log had it, so the spreads of the stages may rest on
        // fewer starts than that of the panel.
        if (run->tesseract_ms) tesseract.push_back(*run->tesseract_ms);
        if (run->models_ms) models.push_back(*run->models_ms);
        if (run->widgets_ms) widgets.push_back(*run->widgets_ms);
        if (run->session_load_ms) sessions.push_back(*run->session_load_ms);
        rss.push_back(run->rss_mb);
        exits.push_back(run->exit_ms);
        codes.push_back(run->exit_code);
    }
    // The panel time is taken when the map event is read, so it cannot be finer than a round trip
    // to the server. Twenty of them show how large that error is.
    for (int i = 0; i < 20; ++i) trips.push_back(watcher.round_trip_ms());
    StartFigures figures{spread(panel), spread(rss)};
    std::printf("  start to panel mapped   %s ms (min/median/max of %zu)\n", fmt(figures.panel).c_str(),
                panel.size());
    std::printf("  engine log, ms after spawn: Tesseract probe done %s, PP-OCR loaded %s (its sessions took %s), "
                "panel built and tray checked %s\n",
                fmt(spread(tesseract)).c_str(), fmt(spread(models)).c_str(), fmt(spread(sessions)).c_str(),
                fmt(spread(widgets)).c_str());
    std::printf("  engine VmRSS %d ms after the panel: %s MB\n", ENGINE_IDLE_MS, fmt(figures.rss).c_str());
    const bool all_zero = std::all_of(codes.begin(), codes.end(), [](int c) { return c == 0; });
    std::printf("  SIGTERM to exit: %s ms, exit codes %s\n", fmt(spread(exits)).c_str(), all_zero ? "all 0" : "NOT all 0");
    std::printf("  X round trip (how late a map event can be read): %s ms\n", fmt(spread(trips)).c_str());
    return figures;
}

// ---- capture road --------------------------------------------------------

// Ends a wait when the controller has handled a capture's outcome. Connected
// after the controller's own connection: both are queued to this thread in
// that order, so the slot runs right after show_results (and update_content)
// returned.
class CaptureWaiter {
public:
    // Both connections use _context as receiver, so the slots run on the thread that made the
    // waiter, and they are cut when the waiter is destroyed.
    explicit CaptureWaiter(engine::TolvaroApp& app) {
        QObject::connect(
            app.worker_signals(), &engine::WorkerSignals::capture_done, &_context,
            [this](const CaptureResult&, const QSet<QString>&) { _finish(true); }, Qt::QueuedConnection);
        QObject::connect(
            app.worker_signals(), &engine::WorkerSignals::error, &_context,
            [this](const QString& message) {
                _error = message.toStdString();
                _finish(false);
            },
            Qt::QueuedConnection);
    }
    // Has to come before the trigger of each capture. Otherwise the flags of the previous one
    // would end the wait at once, with its old time.
    void arm() {
        _finished = _ok = false;
        _error.clear();
    }
    // When the outcome was handled, or nothing on an error or a time-out.
    std::optional<double> wait(int timeout_ms) {
        QTimer timer;
        timer.setSingleShot(true);
        QObject::connect(&timer, &QTimer::timeout, &_loop, &QEventLoop::quit);
        timer.start(timeout_ms);
        // If the outcome is already in, the loop must not be entered: a quit() that came before
        // exec() has no effect, and the wait would last until the timer ends it.
        if (!_finished) _loop.exec();
        // After a time-out _finished is still false; after an error it is true and _ok is false.
        // Both give no time, and only the error leaves a text for error().
        if (!_finished || !_ok) return std::nullopt;
        return _end_ms;
    }
    const std::string& error() const { return _error; }

private:
    void _finish(bool ok) {
        // The time is taken first thing in the slot, so the way out of the event loop is not
        // counted as part of the road.
        _end_ms = now_ms();
        _finished = true;
        _ok = ok;
        _loop.quit();
    }

    QObject _context;
    QEventLoop _loop;
    bool _finished = false, _ok = false;
    double _end_ms = 0;
    std::string _error;
};

// road_ms and read_right are set only when ok is true. The memory and the stage record are filled
// in for failed captures too, so the series of memory figures has no gaps.
struct CaptureRun {
    bool concurrent = true;
    bool ok = false;
    bool read_right = false;
    double road_ms = 0;
    double rss_mb = 0;
    StageRecord rec;

    // What no stage accounts for. A road of 200 ms with grab 10, OCR 60, translate 90, known 5 and
    // render 15 leaves 20 ms for threads and hand-offs.
    double other_ms() const {
        return road_ms - rec.grab.ms() - rec.ocr.ms() - rec.translate.ms() - rec.known.ms() - rec.render.ms();
    }
};

// The controller's translator part: each run points it at the translator it measures.
std::shared_ptr<SwitchableTranslator> translator_part = std::make_shared<SwitchableTranslator>();

// One capture from trigger to rendered cards. The flag only labels the run; what is measured is
// decided by the translator passed in. The strip must already show the sentence given as truth.
CaptureRun run_capture(engine::TolvaroApp& app, CaptureWaiter& waiter, const std::shared_ptr<Translator>& translator,
                       bool concurrent, const std::string& truth) {
    CaptureRun run;
    run.concurrent = concurrent;
    translator_part->use(translator);
    // The size before the trigger is needed to see afterwards whether this capture added an entry
    // to the history.
    const std::size_t before = app.overlay()->history().size();
    // Emptied before the trigger, so that the record holds the stages and requests of this capture
    // and none of the one before.
    reset_stage_record();
    waiter.arm();
    const double start = now_ms();
    app.trigger_capture();
    auto end = waiter.wait(CAPTURE_TIMEOUT_MS);
    // Taken right after the wait, before a later capture resets the record.
    run.rec = stage_record();
    run.rss_mb = resident_mb();
    const auto& history = app.overlay()->history();
    // A full history drops an old entry for each new one and no longer grows, so at its limit the
    // size proves nothing. The comparison of the newest sentence with the text OCR read then has
    // to show that the cards belong to this capture.
    const bool grew = history.size() > before || history.size() == tolvaro::history::HISTORY_LIMIT;
    run.ok = end && grew && !history.empty() && history.latest_sentence() == run.rec.text;
    if (!run.ok) {
        std::printf("  capture failed: %s\n", end ? "the history did not grow" : waiter.error().c_str());
        return run;
    }
    run.road_ms = *end - start;
    // A misread strip is still a good run: its times count, and the mistake is only marked. The
    // comparison is exact, punctuation and capitals included.
    run.read_right = run.rec.text == truth;
    return run;
}

struct ModeFigures {
    Spread road;
    double grab = 0, ocr = 0, translate = 0, sentence = 0, words = 0, known = 0, render = 0, other = 0, requests = 0;
};

// Failed runs are left out. Each column gets a median of its own, so the medians of the stages
// need not add up to the median of the road.
ModeFigures mode_figures(const std::vector<CaptureRun>& runs) {
    std::vector<double> road, grab, ocr, translate, sentence, words, known, render, other, requests;
    for (const auto& r : runs) {
        if (!r.ok) continue;
        road.push_back(r.road_ms);
        grab.push_back(r.rec.grab.ms());
        ocr.push_back(r.rec.ocr.ms());
        translate.push_back(r.rec.translate.ms());
        sentence.push_back(r.rec.sentence_request_ms());
        // What is left of the translate stage once the time of the sentence request is taken off:
        // 100 ms with a sentence request of 30 ms gives 70 ms. It is a remainder, not the sum of
        // the word requests.
        words.push_back(r.rec.translate.ms() - r.rec.sentence_request_ms());
        known.push_back(r.rec.known.ms());
        render.push_back(r.rec.render.ms());
        other.push_back(r.other_ms());
        requests.push_back(static_cast<double>(r.rec.calls.size()));
    }
    // The values are placed by position, so this list must keep the order of the fields in
    // ModeFigures. All but the first are plain doubles, and a swapped pair would compile without a
    // warning.
    return {spread(road),
            spread(grab).median,
            spread(ocr).median,
            spread(translate).median,
            spread(sentence).median,
            spread(words).median,
            spread(known).median,
            spread(render).median,
            spread(other).median,
            spread(requests).median};
}

// The widths here and in print_stage_row belong together; a changed column has to be changed in
// both.
void print_stage_header() {
    std::printf("  %-11s %-19s %6s %6s %9s %9s %7s %6s %7s %6s %5s\n", "mode", "road min/med/max", "grab", "ocr",
                "translate", "(sent+wd)", "known", "render", "other", "reqs", "ok");
}

void print_stage_row(const char* name, const ModeFigures& f, std::size_t ok, std::size_t total) {
    char split[32];
    std::snprintf(split, sizeof split, "%.0f+%.0f", f.sentence, f.words);
    std::printf("  %-11s %-19s %6.1f %6.1f %9.1f %9s %7.1f %6.1f %7.1f %6.0f %2zu/%zu\n", name, fmt(f.road).c_str(),
                f.grab, f.ocr, f.translate, split, f.known, f.render, f.other, f.requests, ok, total);
}

void print_one(const char* name, const CaptureRun& r) {
    std::printf("  %-22s road %.1f ms: grab %.1f, ocr %.1f, translate %.1f (sentence request %.1f), known %.1f "
                "(%zu requests), render %.1f, other %.1f; %zu requests\n",
                name, r.road_ms, r.rec.grab.ms(), r.rec.ocr.ms(), r.rec.translate.ms(), r.rec.sentence_request_ms(),
                r.rec.known.ms(), r.rec.calls_to("/api/session") + r.rec.calls_to("/rest/v1/words"), r.rec.render.ms(),
                r.other_ms(), r.rec.calls.size());
}

std::size_t count_ok(const std::vector<CaptureRun>& runs) {
    return static_cast<std::size_t>(std::count_if(runs.begin(), runs.end(), [](const CaptureRun& r) { return r.ok; }));
}

// ---- roads: connection reuse and the lasting look-up cache ----------------

bool is_service_call(const HttpCall& call) {
    // Counts the translations and dictionary look-ups only. The sign-in and the saved words go to
    // another host and would blur what the look-up cache saves.
    return call.url.find("/translate_a/single") != std::string::npos ||
           call.url.find("/api/v2/entries/") != std::string::npos;
}

std::string host_of(const std::string& url) {
    std::size_t start = url.find("://");
    start = start == std::string::npos ? 0 : start + 3;
    return url.substr(start, url.find('/', start) - start);
}

struct RoadFigures {
    Spread road, requests, connections;
    Spread ocr, translate, render, rest;  // the road less grab, OCR, translation and render
    std::size_t most_new_per_host = 0;  // in any one capture, to any one host
    std::size_t ok = 0, total = 0;
};

// Captures from `from` on: the first of a mode pays for what later ones reuse.
RoadFigures road_figures(const std::vector<CaptureRun>& runs, std::size_t from) {
    RoadFigures f;
    std::vector<double> road, requests, connections, ocr, translate, render, rest;
    for (std::size_t i = from; i < runs.size(); ++i) {
        const CaptureRun& r = runs[i];
        ++f.total;
        if (!r.ok) continue;
        ++f.ok;
        road.push_back(r.road_ms);
        ocr.push_back(r.rec.ocr.ms());
        translate.push_back(r.rec.translate.ms());
        render.push_back(r.rec.render.ms());
        // Unlike other_ms(), this keeps the known-words stage inside. With the 200 ms road of that
        // example it would give 25 ms, not 20.
        rest.push_back(r.road_ms - r.rec.grab.ms() - r.rec.ocr.ms() - r.rec.translate.ms() - r.rec.render.ms());
        // Starts empty for each capture, so the highest count further down is that of one host
        // within one capture and not a total over the run.
        std::map<std::string, std::size_t> per_host;
        double service = 0, opened = 0;
        for (const auto& call : r.rec.calls) {
            if (is_service_call(call)) ++service;
            // Connections are summed over every request, sign-in and saved words included, while
            // `service` counts two services only. A capture can therefore show more new
            // connections than requests.
            opened += static_cast<double>(call.new_connections);
            per_host[host_of(call.url)] += static_cast<std::size_t>(call.new_connections);
        }
        for (const auto& [host, n] : per_host) f.most_new_per_host = std::max(f.most_new_per_host, n);
        requests.push_back(service);
        connections.push_back(opened);
    }
    f.road = spread(road);
    f.requests = spread(requests);
    f.connections = spread(connections);
    f.ocr = spread(ocr);
    f.translate = spread(translate);
    f.render = spread(render);
    f.rest = spread(rest);
    return f;
}

// A mean, because a median hides connections that are opened now and then: 0, 0, 3, 0 has a median
// of 0 but a mean of 0.75. Failed runs count in neither the sum nor the divisor.
double mean_of(const std::vector<CaptureRun>& runs, std::size_t from) {
    double sum = 0;
    std::size_t n = 0;
    for (std::size_t i = from; i < runs.size(); ++i) {
        if (!runs[i].ok) continue;
        for (const auto& call : runs[i].rec.calls) sum += static_cast<double>(call.new_connections);
        ++n;
    }
    return n ? sum / static_cast<double>(n) : 0;
}

void print_road_row(const char* name, const RoadFigures& f) {
    std::printf("  %-34s %-19s %-15s %-15s %8zu %5zu/%zu\n", name, fmt(f.road).c_str(), fmt(f.requests).c_str(),
                fmt(f.connections).c_str(), f.most_new_per_host, f.ok, f.total);
}

// The strips both roads read: one sentence over a busy frame each for the
// capture road; two lines of five words, a little smaller, for the roads.
cv::Mat capture_strip(int i) {
    StripStyle style;  // white outlined text over a busy frame
    // A fixed seed per sentence gives the same picture in every run, so results can be compared.
    // These run from 1 to 20 and those of the roads from 100 to 119, so no two strips share one.
    style.seed = static_cast<std::uint32_t>(i + 1);
    return render_strip({SENTENCES[static_cast<std::size_t>(i)]}, style);
}

cv::Mat road_strip(int i) {
    StripStyle style;
    style.seed = static_cast<std::uint32_t>(100 + i);
    style.pixel_size = 26;
    return render_strip(TEN_WORD_LINES[static_cast<std::size_t>(i)], style);
}

std::string capture_truth(int i) { return SENTENCES[static_cast<std::size_t>(i)]; }

// The two drawn lines are joined by one space, since the text read from the strip is compared with
// this as a single sentence.
std::string road_truth(int i) {
    const auto& lines = TEN_WORD_LINES[static_cast<std::size_t>(i)];
    return lines[0] + " " + lines[1];
}

// Both strip sets as PNG files with a truth.tsv each, for tolvaro-ocr-bench.
bool save_strips(const std::filesystem::path& dir) {
    // This path leaves main before the QApplication is made, yet drawing text needs a Qt
    // application.
    ensure_gui_application();
    // The two sets differ only in how a strip is drawn and what it says, so both functions are
    // passed in as plain pointers. Picture i and line i of the list must come from the same index.
    const auto write = [](const std::filesystem::path& folder, int count, cv::Mat (*draw)(int),
                          std::string (*truth)(int)) {
        std::filesystem::create_directories(folder);
        std::ofstream list(folder / "truth.tsv", std::ios::binary | std::ios::trunc);
        for (int i = 0; i < count; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "strip_%02d.png", i);
            // Stops at the first picture that cannot be written. The files made so far stay, and
            // the second set is not begun when the first one fails.
            if (!cv::imwrite((folder / name).string(), draw(i))) return false;
            list << name << '\t' << truth(i) << '\n';
        }
        // Flushed before the stream is tested, so that a full disk is noticed here and not lost
        // when the stream closes.
        return static_cast<bool>(list.flush());
    };
    return write(dir / "capture", static_cast<int>(SENTENCES.size()), capture_strip, capture_truth) &&
           write(dir / "roads", static_cast<int>(TEN_WORD_LINES.size()), road_strip, road_truth);
}

struct RoadResults {
    double cold = 0, warm = 0, seq_noreuse = 0, new_conns_per_capture = 0, requests_warm = 0;
};

// Four roads over the same strips. Three take turns on each strip, and the fourth runs afterwards
// because it needs the cache file the third has filled.
RoadResults measure_roads(engine::TolvaroApp& app, CaptureWaiter& waiter, ImageWindow& strip, int count,
                          const std::string& dir) {
    std::vector<cv::Mat> strips;
    std::vector<std::string> truths;
    for (int i = 0; i < count; ++i) {
        strips.push_back(road_strip(i));
        truths.push_back(road_truth(i));
    }
    std::filesystem::create_directories(dir);
    const std::string cache_file = dir + "/" + LOOKUP_CACHE_FILE_NAME;

    // One request at a time is set through the translator's own options. Not reusing connections,
    // and asking for the sentence first, are set further down for one translator each, so the
    // product's road stays untouched.
    TranslatorOptions seq_options;
    seq_options.max_in_flight = 1;
    TranslatorOptions before_options;
    TranslatorOptions cold_options;
    cold_options.lookup_cache = std::make_shared<LookupCache>(cache_file, DEFAULT_LOOKUP_CACHE_DAYS);
    // The index m means the same road in names, translators, runs and figures: 0 sequential, 1 the
    // road before, 2 the cold cache. The summary below depends on it.
    const char* names[] = {"sequential, no reuse (the Parts)", "before: sentence first, no reuse",
                           "now, cold cache"};
    std::shared_ptr<Translator> translators[] = {std::make_shared<Translator>("tr", seq_options),
                                                 std::make_shared<Translator>("tr", before_options),
                                                 std::make_shared<Translator>("tr", cold_options)};
    set_bench_road(translators[0].get(), {.reuse_connections = false});
    set_bench_road(translators[1].get(), {.reuse_connections = false, .sentence_first = true});
    std::vector<CaptureRun> runs[3], warm_runs;

    std::printf("\nroads: %d different 10-word sentences (two lines of five), the three roads capture by capture "
                "in turn (rotating which goes first), then the product's again over the warm cache file with a new "
                "translator (a restart: every word seen before, the sentences not in memory)\nload: %s\n",
                count, load_line().c_str());
    std::printf("  %-4s %-5s %14s %14s %14s\n", "#", "cards", "seq ms", "before ms", "cold ms");
    for (int i = 0; i < count; ++i) {
        strip.replace(strips[static_cast<std::size_t>(i)]);
        for (int k = 0; k < 3; ++k) {
            // Rotates the order: strip 0 runs 0, 1, 2, strip 1 runs 1, 2, 0 and strip 2 runs 2, 0,
            // 1. Each road goes first equally often over three strips, so a drift in load does not
            // favour one.
            const int m = (i + k) % 3;
            runs[m].push_back(run_capture(app, waiter, translators[m], m != 0, truths[static_cast<std::size_t>(i)]));
        }
        // Every road adds exactly one run per strip, failed or not, so back() is this strip's run
        // in all three lists. A failed one shows 0.0 ms.
        std::printf("  %-4d %-5zu %14.1f %14.1f %14.1f%s\n", i, runs[2].back().rec.cards, runs[0].back().road_ms,
                    runs[1].back().road_ms, runs[2].back().road_ms, runs[2].back().read_right ? "" : " (misread)");
    }
    TranslatorOptions warm_options;
    // A new cache object over the same file and a new translator, so that what the warm road knows
    // about the words has to come from the file, as after a restart.
    warm_options.lookup_cache = std::make_shared<LookupCache>(cache_file, DEFAULT_LOOKUP_CACHE_DAYS);
    const auto warm = std::make_shared<Translator>("tr", warm_options);
    std::printf("load: %s\n", load_line().c_str());
    for (int i = 0; i < count; ++i) {
        strip.replace(strips[static_cast<std::size_t>(i)]);
        warm_runs.push_back(run_capture(app, waiter, warm, true, truths[static_cast<std::size_t>(i)]));
    }

    std::printf("\n  after the first capture of each; ms, requests to the translation and dictionary services, "
                "new connections (every host), as min/median/max per capture\n");
    std::printf("  %-34s %-19s %-15s %-15s %8s %s\n", "road", "trigger to cards", "requests", "new conns",
                "host max", "ok");
    RoadFigures figures[3];
    for (int m = 0; m < 3; ++m) {
        // Leaves out run 0, which opens the first connections that later captures reuse. The first
        // cold capture is printed on its own line further down.
        figures[m] = road_figures(runs[m], 1);
        print_road_row(names[m], figures[m]);
    }
    const RoadFigures warm_figures = road_figures(warm_runs, 1);
    print_road_row("now, warm cache", warm_figures);
    // Where the warm road's time goes: the two-line OCR is most of it.
    std::printf("  now, warm cache, by stage (min/median/max ms): ocr %s, translate %s, render %s, the rest %s\n",
                fmt(warm_figures.ocr).c_str(), fmt(warm_figures.translate).c_str(), fmt(warm_figures.render).c_str(),
                fmt(warm_figures.rest).c_str());
    const RoadFigures first_cold = road_figures(runs[2], 0);
    if (!runs[2].empty() && runs[2][0].ok)
        std::printf("  first capture, cold: %.1f ms, %zu service requests\n", runs[2][0].road_ms,
                    static_cast<std::size_t>(std::count_if(runs[2][0].rec.calls.begin(), runs[2][0].rec.calls.end(),
                                                           is_service_call)));
    (void)first_cold;
    // The settings were given for these translators by pointer, so they are put back to the
    // defaults while the translators still exist.
    for (const auto& translator : translators) set_bench_road(translator.get(), {});
    RoadResults out;
    out.seq_noreuse = figures[0].road.median;
    out.cold = figures[2].road.median;
    out.warm = warm_figures.road.median;
    // Taken from the cold road, the product's own, again without its first capture.
    out.new_conns_per_capture = mean_of(runs[2], 1);
    out.requests_warm = warm_figures.requests.median;
    std::printf("  before/cold %.2f, sequential/cold %.2f, sequential/warm %.2f; cold: %.2f new connections per "
                "capture after the first, at most %zu to one host in one capture\n",
                figures[1].road.median / out.cold, out.seq_noreuse / out.cold, out.seq_noreuse / out.warm,
                out.new_conns_per_capture, figures[2].most_new_per_host);
    return out;
}

// The first match wins, and a name without a value after it is passed over. Text that is no number
// reads as 0 and is then clamped, so --pairs abc gives 1 and --pairs 50 gives 20.
int int_arg(int argc, char** argv, const char* name, int fallback, int low, int high) {
    for (int i = 1; i + 1 < argc; ++i)
        if (!std::strcmp(argv[i], name)) return std::clamp(std::atoi(argv[i + 1]), low, high);
    return fallback;
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--save-strips") == 0) {
            ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
            if (save_strips(argv[i + 1])) return 0;
            std::fprintf(stderr, "cannot write the strips under %s\n", argv[i + 1]);
            return 1;
        }
    // The upper limits of the pairs and of the roads are the lengths of the sentence lists,
    // because the loops use their counters as indices into them without a further check.
    const int pairs = int_arg(argc, argv, "--pairs", 20, 1, static_cast<int>(SENTENCES.size()));
    const int warm_pairs = int_arg(argc, argv, "--warm", 5, 0, 100);
    const int starts = int_arg(argc, argv, "--starts", 10, 0, 100);
    const int latency_ms = int_arg(argc, argv, "--latency-ms", 30, 0, 10000);
    const int watch_changes = int_arg(argc, argv, "--watch", 20, 0, 200);
    const int idle_window_s = int_arg(argc, argv, "--idle-s", 10, 1, 600);
    const int connect_ms = int_arg(argc, argv, "--connect-ms", 60, 0, 10000);
    const int roads = int_arg(argc, argv, "--roads", 20, 0, static_cast<int>(TEN_WORD_LINES.size()));
    const bool with_video = int_arg(argc, argv, "--video", 1, 0, 1) == 1;

    // Comes first because it forks and must do so before there are threads. It is held by pointer,
    // like the X session, the strip and the controller, so that it can be ended by hand: the
    // process leaves without running destructors.
    auto services = std::make_unique<StandInProcess>(latency_ms, connect_ms);
    if (!services->ok()) {
        std::fprintf(stderr, "the stand-in process did not start\n");
        return 1;
    }
    std::printf("tolvaro-engine-bench: stand-ins answer after %d ms, a new connection's first reply %d ms later; "
                "load at start: %s\n",
                latency_ms, connect_ms, load_line().c_str());

    auto x = std::make_unique<XSession>();
    if (!x->ok()) {
        std::fprintf(stderr, "Xvfb did not start\n");
        return 1;
    }
    const std::string work_dir = testing::make_temp_dir("tolvaro-engine-bench");
    ::setenv("DISPLAY", x->display().c_str(), 1);
    ::setenv("XDG_DATA_HOME", (work_dir + "/data").c_str(), 1);
    for (const char* name : {"TOLVARO_TRANSLATE_URL", "TOLVARO_DETECT_URL"})
        ::setenv(name, services->base_url(StandInProcess::TRANSLATE).c_str(), 1);
    ::setenv("TOLVARO_DICTIONARY_URL", services->base_url(StandInProcess::DICTIONARY).c_str(), 1);
    for (const char* name : {"TOLVARO_TESSDATA_URL", "TOLVARO_LOCAL_SERVER_URL", "SUPABASE_URL"})
        ::setenv(name, services->base_url(StandInProcess::OTHER).c_str(), 1);
    ::setenv("SUPABASE_ANON_KEY", "anon-key", 1);
    // The settings of every engine here, started ones and the one in this process.
    std::filesystem::create_directories(work_dir + "/data/Tolvaro");
    // The stream is a temporary and closes at the end of the statement, so the file is complete
    // before an engine can read it.
    std::ofstream(work_dir + "/data/Tolvaro/config.json") << engine_config().dump(2);

    // New processes first, while this one is small and quiet.
    const std::string start_dir = work_dir + "/start";
    std::filesystem::create_directories(start_dir);
    const StartFigures start = starts > 0 ? measure_starts(*x, starts, start_dir) : StartFigures{};

    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // Installed before the QApplication is made, so that its first messages already pass through
    // the filter.
    qt_default_handler = qInstallMessageHandler(drop_offscreen_notes);
    QApplication qt_app(argc, argv);
    // The panel and other windows may close between captures, and that must not ask the
    // application to quit while the bench still needs its event loops.
    QApplication::setQuitOnLastWindowClosed(false);
    logging::set_level(logging::Level::warning);
    // Files written with a relative path land in the work directory, which is removed at the end.
    if (::chdir(work_dir.c_str()) != 0) return 1;

    // Drawn before the controller exists, so that neither the drawing nor its
    // font caches count in the memory figures.
    std::vector<cv::Mat> strips;
    for (int i = 0; i < pairs; ++i) strips.push_back(capture_strip(i));
    // The window opens with strip 0, so the loop over the pairs replaces the picture only from the
    // second pair on.
    auto strip = std::make_unique<ImageWindow>(*x, strips[0], STRIP_X, STRIP_Y);
    if (!strip->ok()) return 1;

    std::printf("\ncapture road: a %dx%d strip grabbed from the private Xvfb, real OCR (ocr_languages eng); "
                "timed from trigger_capture() to a slot queued on capture_done after the controller's own, "
                "stages by link-time wrappers\n",
                STRIP_W, STRIP_H);
    const double built = now_ms();
    engine::EngineParts parts = engine::make_default_parts();
    // Copied out because `parts` is moved into the controller below. The video measurement still
    // needs the grabber later, and `ocr` is kept for the same reason.
    const std::shared_ptr<engine::RegionGrabber> grabber = parts.grabber;
    // The product's own translator goes inside the switchable one before the controller takes the
    // parts. The controller holds the outer object throughout, and run_capture changes only what
    // is inside.
    translator_part->use(engine::make_translator(*parts.settings));
    parts.translator = translator_part;
    const std::shared_ptr<engine::Ocr> ocr = parts.ocr;
    auto app = std::make_unique<engine::TolvaroApp>(std::move(parts));
    std::printf("  controller constructed in %.1f ms (models loaded); PP-OCR %s\n", now_ms() - built,
                ocr->has_primary_engine() ? "on" : "OFF");
    // Handles events while the controller settles, so the idle figure is not read in the middle of
    // its start-up work.
    pump_for(IDLE_SETTLE_MS);
    const double rss_idle = resident_mb();

    CaptureWaiter waiter(*app);
    // The product's translator has to be held here, since the first sequential capture puts
    // another one in its place.
    const std::shared_ptr<Translator> concurrent = translator_part->current();
    const auto sequential = std::make_shared<Translator>("tr", TranslatorOptions{.max_in_flight = 1});
    std::vector<CaptureRun> all, cold_con, cold_seq, warm_con, warm_seq;
    std::vector<double> ratios, warm_ratios;

    std::printf("  %d pairs, a new sentence each pair (cold-ish: the sentence and most words unseen by either "
                "translator)\nload: %s\n",
                pairs, load_line().c_str());
    std::printf("  %-4s %-50s %5s %13s %13s %6s %7s\n", "pair", "sentence as read", "cards", "concurrent ms",
                "sequential ms", "ratio", "rss MB");
    // One pair in A B B A order (neither mode always goes first); both go
    // into `all`, each into its mode's list, and their ratio into `pair_ratios`.
    auto run_pair = [&](int i, const std::string& truth, std::vector<CaptureRun>& con_runs,
                        std::vector<CaptureRun>& seq_runs, std::vector<double>& pair_ratios) {
        // Even pairs run concurrent first and odd ones sequential first: pair 0 gives A B, pair 1
        // gives B A.
        const bool concurrent_first = i % 2 == 0;
        CaptureRun a = run_capture(*app, waiter, concurrent_first ? concurrent : sequential, concurrent_first, truth);
        CaptureRun b = run_capture(*app, waiter, concurrent_first ? sequential : concurrent, !concurrent_first, truth);
        // Added in the order they ran, not by mode, since the memory figures use the position in
        // `all` as the number of the capture.
        all.push_back(a);
        all.push_back(b);
        const CaptureRun& con = concurrent_first ? a : b;
        const CaptureRun& seq = concurrent_first ? b : a;
        con_runs.push_back(con);
        seq_runs.push_back(seq);
        // Above 1 means the concurrent mode was faster: 300 ms against 200 ms gives 1.5. A pair
        // with a failed capture has no ratio.
        if (con.ok && seq.ok) pair_ratios.push_back(seq.road_ms / con.road_ms);
        return std::pair{con, seq};
    };
    for (int i = 0; i < pairs; ++i) {
        if (i > 0) strip->replace(strips[static_cast<std::size_t>(i)]);
        const auto [con, seq] = run_pair(i, SENTENCES[static_cast<std::size_t>(i)], cold_con, cold_seq, ratios);
        // The memory shown is that of the pair's second capture, whichever mode it was. The ratio
        // prints as 0.00 when one of the two failed.
        std::printf("  %-4d %-50s %5zu %13.1f %13.1f %6.2f %7.1f%s\n", i, ("\"" + con.rec.text + "\"").c_str(),
                    con.rec.cards, con.road_ms, seq.road_ms, con.ok && seq.ok ? seq.road_ms / con.road_ms : 0.0,
                    all.back().rss_mb, con.read_right ? "" : " (misread)");
    }
    // The last sentence again: its translations are cached, the dictionary is asked anew.
    for (int i = 0; i < warm_pairs; ++i)
        run_pair(i, SENTENCES[static_cast<std::size_t>(pairs - 1)], warm_con, warm_seq, warm_ratios);

    const ModeFigures con = mode_figures(cold_con);
    const ModeFigures seq = mode_figures(cold_seq);
    std::printf("\n  medians in ms; translate = process_sentence (sentence request + word details); other = "
                "road less the five stages (thread start, hand-off to the UI thread, show)\n");
    std::printf("  cold-ish, %d pairs:\n", pairs);
    print_stage_header();
    print_stage_row("concurrent", con, count_ok(cold_con), cold_con.size());
    print_stage_row("sequential", seq, count_ok(cold_seq), cold_seq.size());
    // Two views of the same gain. Both captures of a pair ran close together on the same sentence,
    // so their ratio is less open to drift than the ratio of the two medians.
    std::printf("  sequential/concurrent pair by pair: %s; ratio of medians %.2f\n", fmt(spread(ratios)).c_str(),
                seq.road.median / con.road.median);
    if (warm_pairs > 0) {
        const ModeFigures wcon = mode_figures(warm_con);
        const ModeFigures wseq = mode_figures(warm_seq);
        std::printf("  warm (one sentence repeated; sentence and word translations cached), %d pairs:\n", warm_pairs);
        print_stage_header();
        print_stage_row("concurrent", wcon, count_ok(warm_con), warm_con.size());
        print_stage_row("sequential", wseq, count_ok(warm_seq), warm_seq.size());
        std::printf("  sequential/concurrent pair by pair: %s\n", fmt(spread(warm_ratios)).c_str());
    }
    std::size_t word_list_fetches = 0;
    for (const auto& r : all) word_list_fetches += r.rec.calls_to("/rest/v1/words");
    std::printf("  known words: the list was fetched in %zu of %zu captures (cached %.0f s otherwise)\n",
                word_list_fetches, all.size(), DictionaryBridge::CACHE_TTL_SECONDS);
    std::size_t misread = 0;
    for (const auto& r : cold_con) misread += r.ok && !r.read_right;
    std::printf("  OCR read %zu of %zu strips exactly\n", cold_con.size() - misread, cold_con.size());

    std::printf("\n  first capture against the tenth (product's concurrent mode, both new sentences):\n");
    // There is at least one pair, so front() exists. The test for the tenth run is needed because
    // fewer pairs can be asked for.
    const CaptureRun first = cold_con.front();
    if (first.ok) print_one("first", first);
    if (cold_con.size() >= 10 && cold_con[9].ok) print_one("tenth", cold_con[9]);
    // The tenth reads another sentence with other words; the same work as the
    // first, late in the run: its strip again through a translator whose caches
    // are empty (so the same requests go out).
    strip->replace(strips[0]);
    // Not added to `all`, so this extra capture changes none of the memory figures below.
    const CaptureRun again = run_capture(*app, waiter, std::make_shared<Translator>("tr"), true, SENTENCES[0]);
    if (again.ok) print_one("first again", again);

    // With 3 pairs and no warm ones there are 6 captures, both positions become 6 and the growth
    // prints as 0.
    const std::size_t early = std::min(MEMORY_EARLY, all.size()), late = std::min(MEMORY_LATE, all.size());
    const double rss_early = early ? all[early - 1].rss_mb : 0, rss_late = late ? all[late - 1].rss_mb : 0;
    std::printf("\nmemory (VmRSS of this process; the stand-ins run in another): idle with models %.1f MB, after "
                "capture %zu %.1f MB, after capture %zu %.1f MB, growth %zu->%zu %+.1f MB\n",
                rss_idle, early, rss_early, late, rss_late, early, late, rss_late - rss_early);
    std::printf("  VmRSS by capture:");
    for (std::size_t k = 10; k <= all.size(); k += 10) std::printf(" %zu: %.1f", k, all[k - 1].rss_mb);
    // Freed memory the allocator kept (per-thread arenas: every capture runs on a new thread).
    const double trim_start = now_ms();
    ::malloc_trim(0);
    // Timed on its own. The fall from the last figure to the one printed next is memory that was
    // already freed but still held by the allocator.
    const double trim_ms = now_ms() - trim_start;
    std::printf(" MB; after malloc_trim(0) %.1f MB (the call took %.1f ms)\n", resident_mb(), trim_ms);
    // Runs after the memory figures are taken, so that neither the watch mode nor the roads and
    // videos after it can add to them.
    const WatchFigures watch = measure_watch(*app, *translator_part, *strip, SENTENCES, watch_changes, idle_window_s);
    // With --roads 0 the results stay zero, and the summary guards its division by road.cold for
    // that case.
    const RoadResults road = roads > 0 ? measure_roads(*app, waiter, *strip, roads, work_dir + "/roads") : RoadResults{};
    const VideoFigures video = with_video ? measure_video(*app, *grabber, *translator_part, *x, work_dir) : VideoFigures{};
    std::printf("load at end: %s\n", load_line().c_str());
    // Stands in for a background without a run, so the summary prints zeros for it. It has to live
    // as long as the three references that may point to it.
    const VideoRun none;
    const VideoRun& calm = video.run("calm") ? *video.run("calm") : none;
    const VideoRun& busy = video.run("busy") ? *video.run("busy") : none;
    const VideoRun& photo = video.run("photo") ? *video.run("photo") : none;
    // The aim holds on both backgrounds: the slower median speaks for them.
    const double video_latency = std::max(calm.score.median_latency_ms.value_or(0),
                                          busy.score.median_latency_ms.value_or(0));

    // One line of name=value pairs for scripts, so the names are an interface and the arguments
    // must keep the order of the format. road_median_ms is the concurrent mode of the capture
    // road, while cold_median_ms and warm_median_ms come from the ten-word roads.
    std::printf("road_median_ms=%.1f sequential_median_ms=%.1f speedup=%.2f start_median_ms=%.1f "
                "first_capture_ms=%.1f rss_idle_mb=%.1f rss_after_mb=%.1f cold_median_ms=%.1f warm_median_ms=%.1f "
                "seq_noreuse_median_ms=%.1f speedup_vs_seq_noreuse=%.2f new_conns_per_capture=%.2f "
                "requests_warm=%.0f"
                " watch_latency_ms=%.1f watch_cpu_pct=%.2f idle_cpu_pct=%.2f"
                " video_calm_read=%zu video_calm_exact=%zu video_busy_read=%zu video_busy_exact=%zu"
                " video_busy_dups=%zu video_busy_junk=%zu video_latency_ms=%.0f video_cpu_pct=%.2f"
                " video_calm_cpu_pct=%.2f video_photo_read=%zu video_photo_exact=%zu\n",
                con.road.median, seq.road.median, seq.road.median / con.road.median, start.panel.median,
                first.road_ms, rss_idle, rss_late, road.cold, road.warm, road.seq_noreuse,
                road.cold > 0 ? road.seq_noreuse / road.cold : 0.0, road.new_conns_per_capture, road.requests_warm,
                watch.latency_median_ms, watch.watch_cpu_pct, watch.idle_cpu_pct, calm.score.read, calm.score.exact,
                busy.score.read, busy.score.exact, busy.score.duplicates, busy.score.junk.size(), video_latency,
                busy.cpu_pct, calm.cpu_pct, photo.score.read, photo.score.exact);
    // Brings the figures out before the teardown begins, so they are not lost if that hangs or
    // crashes.
    std::fflush(nullptr);

    // Workers may still be inside ONNX Runtime or curl at exit, as in the
    // product: the children end here, then the process without destructors.
    app.reset();
    strip.reset();
    x.reset();
    services.reset();
    // With an error code remove_all does not throw on a file it cannot delete; a leftover
    // directory is no reason for the run to fail.
    std::error_code ignored;
    std::filesystem::remove_all(work_dir, ignored);
    std::fflush(nullptr);
    // _Exit runs no destructors and writes out no buffers, which is why the streams are flushed
    // just before it.
    std::_Exit(0);
}
