/*
 * Measures watch mode in a running TolvaroApp, once against mpv playing subtitled clips and once
 * against still strips swapped in a window. Both measurements point the SwitchableTranslator at a
 * new Translator, turn auto capture on, wait in pump_for so that Qt keeps delivering events, and
 * turn auto capture off again. Playback is judged from the text log, whose wall-clock moments a
 * MediaClock turns into media time before they are scored against the cues. CPU shares are
 * differences of two readings, divided by the wall time between them.
 */
#include "watch_bench.hpp"

#include "stage_clock.hpp"

#include "overlay/overlay_window.hpp"
#include "roles/engine/engine_parts.hpp"
#include "roles/engine/tolvaro_app.hpp"
#include "switchable_translator.hpp"
#include "strip_renderer.hpp"
#include "support/test_process.hpp"
#include "support/x_session.hpp"
#include "vocabulary/translator.hpp"
#include "watch/subtitle_watcher.hpp"

#include <QEventLoop>
#include <QTimer>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <dirent.h>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

namespace tolvaro::bench {
namespace {

// Bounds two waits: the one for a result after a change, and the one for a new watcher to settle
// before a CPU window.
constexpr int RESULT_TIMEOUT_MS = 30000;
// After a result, before the next change: the band settles as a user sees it.
// The extra wait walks through the sampling period, so that the changes meet
// the watcher at every phase of its 200 ms rather than at one.
constexpr int BETWEEN_CHANGES_MS = 400;
// 47 shares no factor with 200, so the offsets 0, 47, 94, 141, 188, 35 and so on repeat only after
// 200 changes.
constexpr int PHASE_STEP_MS = 47;

// Where mpv plays on the bench's screen: clear of the strip and of the
// offscreen panel's coordinates.
constexpr int PLAYER_X = 900, PLAYER_Y = 120;
// The subtitle band of the 854x480 picture: mpv's two lines and their
// outline sit in the bottom 112 pixels.
constexpr int BAND_INSET_X = 20, BAND_FROM_BOTTOM = 112, BAND_HEIGHT = 106;
// Also how often the end of the file is looked for, so the measured playback can run about this
// much past the real end.
constexpr int CLOCK_SAMPLE_MS = 250;
// Past the video's end before giving up on a playback that stalls.
constexpr int PLAYBACK_SLACK_MS = 20000;
// A capture still running at the end has this long to show its cards.
constexpr int AFTER_PLAYBACK_MS = 1500;

// Waits in a nested event loop instead of sleeping: queued slots, such as the one measure_watch
// hangs on watch_done, run on this thread only while a loop turns.
void pump_for(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// User plus system time, summed over the threads of this process. Child processes are not in it,
// so mpv and Xvfb stay out, and several busy threads can push a share above 100 %.
double process_cpu_ms() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// utime + stime of `pid` from /proc, in ms; nothing when unreadable.
std::optional<double> cpu_ms_of(pid_t pid) {
    // A pid of -1, own_x_server's answer for "none", names a file that does not exist; the text
    // stays empty and the search for ')' below returns nothing.
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The process name stands in parentheses and may itself hold spaces or ')', so fields are
    // counted from the last ')' on.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    double utime = 0, stime = 0;
    // After ") " comes field 3 in proc's numbering, the state; hence the count from 3 to reach
    // utime at 14 and stime at 15.
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::stod(field);
        if (i == 15) stime = std::stod(field);
    }
    // Both fields are in clock ticks: at 100 ticks a second, 250 ticks make 2500 ms, and no step
    // finer than 10 ms can be seen.
    return (utime + stime) * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The Xvfb this process started (its child), or -1.
pid_t own_x_server() {
    // Walks /proc for a process whose parent is this one and whose name is exactly Xvfb. Should
    // several match, the last one listed is returned.
    DIR* dir = ::opendir("/proc");
    if (!dir) return -1;
    pid_t found = -1;
    while (dirent* entry = ::readdir(dir)) {
        // atoi gives 0 for names that are not numbers, such as "self" or "meminfo", and the next
        // line skips them.
        const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (pid <= 0) continue;
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto open = stat.find('('), close = stat.rfind(')');
        // A process can end between the listing and the read; its text is then empty and it is
        // passed over.
        if (open == std::string::npos || close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        std::string state;
        pid_t parent = 0;
        // The first two fields after the name are the state and the parent's pid.
        rest >> state >> parent;
        if (parent == ::getpid() && stat.substr(open + 1, close - open - 1) == "Xvfb") found = pid;
    }
    ::closedir(dir);
    return found;
}

struct Spread3 {
    double min = 0, median = 0, max = 0;
};

// Takes a copy, so sorting leaves the caller's order alone. An even count takes the mean of the
// middle two: 1, 3, 5, 9 gives a median of 4. No values give three zeros.
Spread3 spread_of(std::vector<double> v) {
    if (v.empty()) return {};
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return {v.front(), n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2, v.back()};
}

std::string load_now() {
    std::string line = testing::read_file("/proc/loadavg");
    while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.pop_back();
    return line;
}

std::string latency_text(const std::optional<double>& ms) {
    return ms ? std::to_string(static_cast<int>(std::lround(*ms))) + " ms" : "-";
}

// Plays one clip and fills everything in its VideoRun but the background, which measure_video
// adds. The log and the tally are started before the clip is let run; the tally is closed at its
// end, the log only after the late cards have had their time.
VideoRun play_one(engine::TolvaroApp& app, engine::RegionGrabber& grabber, SwitchableTranslator& translator,
                  const testing::XSession& x, const std::string& video, const std::string& dir,
                  const std::vector<testing::Cue>& cues) {
    VideoRun run;
    std::filesystem::create_directories(dir);
    testing::MpvPlayer player(x.env(), video, PLAYER_X, PLAYER_Y, dir);
    // Returning here leaves the region, the translator and watch mode untouched, with `played`
    // still false and `playback_ms` 0.
    if (!player.ok()) {
        std::printf("  mpv did not start: %s\n", player.log().c_str());
        return run;
    }
    // With a 854x480 picture this is top 120 + 480 - 112 = 488, left 920, width 814 and height
    // 106, which ends 6 pixels above the picture's lower edge.
    grabber.set_region({.top = PLAYER_Y + testing::MpvPlayer::HEIGHT - BAND_FROM_BOTTOM,
                        .left = PLAYER_X + BAND_INSET_X,
                        .width = testing::MpvPlayer::WIDTH - 2 * BAND_INSET_X,
                        .height = BAND_HEIGHT});
    // The clips share one list of cues, so a translator kept from the clip before could answer
    // from its caches and shorten the latencies.
    translator.use(std::make_shared<Translator>("tr"));
    app.set_auto_capture(true);
    // The watcher's first samples see the first frame, without a cue.
    pump_for(1000);

    // Looked up before the clocks start, so the walk through /proc is not charged to the playback.
    const pid_t x_server = own_x_server();
    testing::MediaClock clock;
    // TOLVARO_BENCH_SAMPLES=<folder>: every band sampled, as PNG, with its moment on the media's clock.
    const char* samples_root = std::getenv("TOLVARO_BENCH_SAMPLES");
    const std::string samples_dir =
        samples_root && *samples_root ? std::string(samples_root) + "/" + std::filesystem::path(video).stem().string()
                                      : "";
    if (!samples_dir.empty()) std::filesystem::create_directories(samples_dir);
    dump_samples_to(samples_dir);
    start_text_log();
    start_cost_tally();
    const double wall0 = now_ms(), cpu0 = process_cpu_ms();
    const auto x0 = cpu_ms_of(x_server);
    player.set_paused(false);
    const double length_ms = (cues.empty() ? 0 : cues.back().end_s) * 1000.0;
    // The deadline counts from the unpausing, so a player that stalls or stops answering cannot
    // hold the bench for good.
    const double give_up = now_ms() + testing::VIDEO_SECONDS * 1000.0 + PLAYBACK_SLACK_MS;
    while (now_ms() < give_up) {
        pump_for(CLOCK_SAMPLE_MS);
        clock.sample(player);
        // No reply, or one without "data", counts as not yet at the end; the loop then goes on
        // until the deadline.
        const auto eof = player.command({"get_property", "eof-reached"});
        if (eof && eof->value("data", false)) {
            run.played = true;
            break;
        }
    }
    // Read before watch mode is turned off and the late cards are awaited, so that neither dilutes
    // the playback's figures.
    const double wall = now_ms() - wall0, cpu = process_cpu_ms() - cpu0;
    const auto x1 = cpu_ms_of(x_server);
    run.cost = take_cost_tally();
    run.playback_ms = wall;
    // The watcher stops first, then a capture still under way gets its time; the log is taken last
    // so that its cards are scored too.
    app.set_auto_capture(false);
    pump_for(AFTER_PLAYBACK_MS);
    const TextLog log = take_text_log();
    // Reaching the end is not enough: without a usable media clock no moment can be placed, and a
    // playback shorter than the last cue's end cannot have shown them all.
    if (!clock.ready() || wall < length_ms) run.played = false;

    // 3000 ms of CPU over a playback of 60000 ms is 5 % of one core.
    run.cpu_pct = 100.0 * cpu / wall;
    if (x0 && x1) run.xserver_pct = 100.0 * (*x1 - *x0) / wall;
    std::vector<testing::Reading> shown, read;
    for (const TimedText& t : log.shown) shown.push_back({clock.media_at(t.at), t.text});
    for (const TimedText& t : log.read) read.push_back({clock.media_at(t.at), t.text});
    // Scored on what reached the cards, while the gap readings below come from the raw OCR,
    // including text that was never shown.
    run.score = testing::score_readings(cues, shown);
    run.ocr_readings = read.size();
    dump_samples_to("");
    if (!samples_dir.empty()) {
        std::ofstream index(samples_dir + "/index.tsv");
        for (const TimedText& t : log.samples) index << clock.media_at(t.at) << '\t' << t.text << '\n';
        std::ofstream readings(samples_dir + "/readings.tsv");
        for (const testing::Reading& r : read) readings << r.media_s << "\tread\t" << r.text << '\n';
        for (const testing::Reading& r : shown) readings << r.media_s << "\tshown\t" << r.text << '\n';
    }
    run.gap_readings = testing::gap_readings(cues, read);
    return run;
}

}  // namespace

// The pointer leads into `runs`, so it holds only while that vector is neither changed nor
// destroyed. A background that was not played gives null.
const VideoRun* VideoFigures::run(const std::string& background) const {
    for (const VideoRun& r : runs)
        if (r.background == background) return &r;
    return nullptr;
}

VideoFigures measure_video(engine::TolvaroApp& app, engine::RegionGrabber& grabber, SwitchableTranslator& translator,
                           const testing::XSession& x, const std::string& work_dir) {
    VideoFigures figures;
    const std::vector<testing::Cue> cues = testing::subtitle_cues();
    std::printf("\nvideo: mpv plays each %dx%d test video with its soft subtitles (%zu cues) on the private Xvfb, "
                "no window manager; the region over the subtitle band, watch mode on; each cue timed from its start "
                "on mpv's clock (IPC socket) to its cards rendered (show_result_quietly), a translator with empty "
                "caches per video\n",
                testing::MpvPlayer::WIDTH, testing::MpvPlayer::HEIGHT, cues.size());
    // The caller's region is kept here and put back after the last clip, since play_one moves the
    // grabber to the subtitle band.
    const std::optional<CaptureRegion> previous = grabber.region();
    const std::string videos = testing::ensure_test_videos();
    if (videos.empty() || cues.empty()) {
        std::printf("  the test videos could not be made (make.log in the build tree's test-videos folder says why)\n");
        return figures;
    }
    for (const std::string& background : testing::VIDEO_BACKGROUNDS) {
        std::printf("  %s.mkv; load: %s\n", background.c_str(), load_now().c_str());
        VideoRun run = play_one(app, grabber, translator, x, videos + "/" + background + ".mkv",
                                work_dir + "/video-" + background, cues);
        run.background = background;
        if (!run.played) std::printf("    the playback did not run to its end\n");
        std::printf("%s", testing::describe(cues, run.score).c_str());
        std::printf("  %s: %zu OCR readings, %zu of them in gaps or of no cue", background.c_str(), run.ocr_readings,
                    run.gap_readings.size());
        for (std::size_t i = 0; i < run.gap_readings.size() && i < 6; ++i)
            std::printf("%s \"%s\"", i ? "," : ":", run.gap_readings[i].text.c_str());
        std::printf("\n  %s: process CPU during playback %.2f %% of a core, Xvfb %.2f %% (mpv's own drawing "
                    "included); median latency %s\n",
                    background.c_str(), run.cpu_pct, run.xserver_pct, latency_text(run.score.median_latency_ms).c_str());
        const PlaybackCost& c = run.cost;
        // A run whose player never started has a playback time of 0; its shares print as 0 instead
        // of dividing by it.
        auto share = [&](double ms) { return run.playback_ms > 0 ? 100.0 * ms / run.playback_ms : 0.0; };
        auto part = [&](const char* name, const CpuTally& t) {
            std::printf(" %s %zu calls %.2f %% (%.1f ms CPU each, %.1f ms wall each);", name, t.calls, share(t.cpu_ms),
                        t.calls ? t.cpu_ms / t.calls : 0.0, t.calls ? t.wall_ms / t.calls : 0.0);
        };
        std::printf("  %s: CPU by stage, %% of a core over the playback: watcher thread %.2f %% (of it:", background.c_str(),
                    share(c.watcher_thread_cpu_ms));
        part("mask", c.mask);
        part("compare", c.observe);
        std::printf(")\n   ");
        part("prepare", c.prepare);
        part("OCR", c.ocr);
        part("translate", c.translate);
        part("show", c.show);
        std::printf("\n");
        // Moved only after the last print, because `c` and both lambdas refer into `run`.
        figures.runs.push_back(std::move(run));
    }
    if (previous) grabber.set_region(*previous);
    std::printf("  load: %s\n", load_now().c_str());
    return figures;
}

WatchFigures measure_watch(engine::TolvaroApp& app, SwitchableTranslator& translator, testing::ImageWindow& strip,
                           const std::vector<std::string>& sentences, int changes, int window_s) {
    WatchFigures figures;
    // Also keeps the modulo by sentences.size() below from dividing by zero.
    if (sentences.empty() || changes <= 0) return figures;
    std::printf("\nwatch mode: the strip replaced %d times on the private Xvfb, watcher sampling every %d ms "
                "(%d ms after a change); timed from the new strip on the screen (after an X round trip) to a slot queued on watch_done "
                "after the controller's own, a translator with empty caches\nload: %s\n",
                changes, watch::SubtitleWatcher::SAMPLE_INTERVAL_MS, watch::SubtitleWatcher::CONFIRM_INTERVAL_MS,
                load_now().c_str());

    // Drawn up front, so that drawing never counts in a latency.
    std::vector<cv::Mat> strips;
    // With three sentences the changes show numbers 1, 2, 0, 1 and so on (counted from 0). Each
    // strip has its own seed, also where a sentence comes round again.
    for (int i = 0; i < changes; ++i) {
        StripStyle style;
        style.seed = static_cast<std::uint32_t>(1000 + i);
        // Starting at the second sentence: the first is the sentence shown last, which adds nothing.
        strips.push_back(render_strip({sentences[static_cast<std::size_t>(i + 1) % sentences.size()]}, style));
    }
    StripStyle bare;
    bare.seed = 999;
    const cv::Mat empty_band = render_strip({}, bare);

    translator.use(std::make_shared<Translator>("tr"));
    bool done = false;
    double done_ms = 0;
    QObject context;
    // Queued to `context`, which lives on this thread, so the slot runs inside pump_for and the
    // plain `done` and `done_ms` need no lock. `context` is declared after them and goes first,
    // which ends the connection before they do.
    QObject::connect(
        app.worker_signals(), &engine::WorkerSignals::watch_done, &context,
        [&](const CaptureResult&, const QSet<QString>&) {
            done = true;
            // Stamped in the slot, so the 5 ms steps of the waiting loop add nothing to the
            // latency.
            done_ms = now_ms();
        },
        Qt::QueuedConnection);

    // The band without text is up before the watcher starts, so the first strip is a change from
    // no text to text like a subtitle appearing.
    strip.replace(empty_band);
    app.set_auto_capture(true);
    pump_for(600);
    std::vector<double> latencies;
    for (int i = 0; i < changes; ++i) {
        // Cleared before the strip goes up; cleared afterwards, it could wipe out a result that
        // had already come.
        done = false;
        strip.replace(strips[static_cast<std::size_t>(i)]);
        const double shown = now_ms();
        const double give_up = shown + RESULT_TIMEOUT_MS;
        while (!done && now_ms() < give_up) pump_for(5);
        if (!done) {
            std::printf("  change %2d: no result within %d ms\n", i, RESULT_TIMEOUT_MS);
            // A change without a result adds no latency, so it shows only as `changes_read`
            // staying below `changes`.
            continue;
        }
        latencies.push_back(done_ms - shown);
        const auto& history = app.overlay()->history();
        std::printf("  change %2d: %6.1f ms  \"%s\"\n", i, done_ms - shown,
                    history.latest_sentence().c_str());
        // Change 5 waits 400 + 235 % 200 = 435 ms.
        pump_for(BETWEEN_CHANGES_MS + (i * PHASE_STEP_MS) % watch::SubtitleWatcher::SAMPLE_INTERVAL_MS);
    }
    const Spread3 latency = spread_of(latencies);
    figures.latency_min_ms = latency.min;
    figures.latency_median_ms = latency.median;
    figures.latency_max_ms = latency.max;
    figures.changes_read = latencies.size();
    figures.changes = static_cast<std::size_t>(changes);
    std::printf("  subtitle shown to cards rendered: %.1f/%.1f/%.1f ms (min/median/max of %zu of %d changes)\n",
                latency.min, latency.median, latency.max, latencies.size(), changes);

    // The band stays as it is: watcher on, off, off, on.
    const pid_t x_server = own_x_server();
    std::vector<double> on, off, x_on, x_off;
    pump_for(1000);
    std::printf("  CPU with the band unchanged, %d s windows in A B B A order; load: %s\n", window_s,
                load_now().c_str());
    // A steady drift cancels out in this order: if the load adds 1, 2, 3 and 4 to the four
    // windows, on and off both get 5.
    for (bool watching : {true, false, false, true}) {
        app.set_auto_capture(watching);
        // A new watcher reads the band once more (the sentence shown last, so
        // nothing new): the windows begin after that, in the steady state.
        pump_for(500);
        const double settle_until = now_ms() + RESULT_TIMEOUT_MS;
        // With the watcher off there is no watcher to ask, and the wait ends at once. With it on,
        // five samples and no running capture mean that the first reading is over.
        while (app.watcher() && (app.watcher()->samples() < 5 || app.watcher()->capture_running()) &&
               now_ms() < settle_until)
            pump_for(50);
        pump_for(300);
        const double wall0 = now_ms(), cpu0 = process_cpu_ms();
        const auto x0 = cpu_ms_of(x_server);
        pump_for(window_s * 1000);
        const double wall = now_ms() - wall0, cpu = process_cpu_ms() - cpu0;
        const auto x1 = cpu_ms_of(x_server);
        const double share = 100.0 * cpu / wall;
        (watching ? on : off).push_back(share);
        // Windows in which Xvfb's times could not be read are left out rather than counted as 0.
        if (x0 && x1) (watching ? x_on : x_off).push_back(100.0 * (*x1 - *x0) / wall);
        std::printf("    watcher %-3s  process %.2f %% of a core%s\n", watching ? "on" : "off", share,
                    x0 && x1 ? (", Xvfb " + std::to_string(100.0 * (*x1 - *x0) / wall).substr(0, 5) + " %").c_str()
                             : "");
    }
    app.set_auto_capture(false);
    const Spread3 on_s = spread_of(on), off_s = spread_of(off);
    // Two windows a side, so the median is their mean, and min and max are the two windows
    // themselves.
    figures.watch_cpu_pct = on_s.median;
    figures.idle_cpu_pct = off_s.median;
    figures.watch_cpu_min = on_s.min;
    figures.watch_cpu_max = on_s.max;
    figures.idle_cpu_min = off_s.min;
    figures.idle_cpu_max = off_s.max;
    figures.xserver_watch_pct = spread_of(x_on).median;
    figures.xserver_idle_pct = spread_of(x_off).median;
    std::printf("  process CPU, band unchanged: watcher on %.2f %% (%.2f..%.2f), off %.2f %% (%.2f..%.2f) of one "
                "core; the X server serving the samples: %.2f %% against %.2f %%\nload: %s\n",
                on_s.median, on_s.min, on_s.max, off_s.median, off_s.min, off_s.max, figures.xserver_watch_pct,
                figures.xserver_idle_pct, load_now().c_str());
    return figures;
}

}  // namespace tolvaro::bench
