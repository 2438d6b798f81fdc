#pragma once

// Watch mode in the real controller: how long a new subtitle takes to reach
// the panel's cards, and what the watcher costs while the band stands still.

#include "media/subtitle_video.hpp"
#include "stage_clock.hpp"

#include <cstddef>
#include <string>
#include <vector>

namespace tolvaro::engine {
class RegionGrabber;
class TolvaroApp;
}  // namespace tolvaro::engine
namespace tolvaro::testing {
class ImageWindow;
class XSession;
}  // namespace tolvaro::testing

namespace tolvaro::bench {

class SwitchableTranslator;

struct WatchFigures {
    double latency_min_ms = 0, latency_median_ms = 0, latency_max_ms = 0;
    std::size_t changes_read = 0, changes = 0;
    // Process CPU time as a share of one core, band unchanged: watcher on, and off.
    double watch_cpu_pct = 0, idle_cpu_pct = 0;
    double watch_cpu_min = 0, watch_cpu_max = 0, idle_cpu_min = 0, idle_cpu_max = 0;
    // The X server's share while the watcher samples, and without it.
    double xserver_watch_pct = 0, xserver_idle_pct = 0;
};

// Turns watch mode on in `app` (its region over `strip`, its translator part
// pointed at a fresh translator), shows `changes`
// strips of `sentences` one after the other and times each from the strip on
// the screen to its cards rendered; then measures CPU with the band unchanged
// in windows of `window_s` seconds, watcher on and off in A B B A order.
// Prints its lines; leaves watch mode off.
WatchFigures measure_watch(engine::TolvaroApp& app, SwitchableTranslator& translator, testing::ImageWindow& strip,
                           const std::vector<std::string>& sentences, int changes, int window_s);

// One video played through with watch mode on.
struct VideoRun {
    std::string background;
    bool played = false;  // mpv started and reached the end
    testing::VideoScore score;
    std::size_t ocr_readings = 0;
    std::vector<testing::Reading> gap_readings;  // OCR of the footage while no cue stood
    double cpu_pct = 0, xserver_pct = 0;         // during playback, share of one core
    double playback_ms = 0;
    PlaybackCost cost;                           // where the CPU went during playback
};

struct VideoFigures {
    std::vector<VideoRun> runs;
    const VideoRun* run(const std::string& background) const;
};

// Each generated video in mpv (no window manager) with its soft subtitles,
// `grabber`'s region over the subtitle band and watch mode on in `app`, its
// translator part pointed at a fresh translator per video: per cue whether
// and how often its cards came, whether exactly, and how long after the cue's
// start on mpv's clock; shown readings that match no cue; the process's CPU
// during playback. Prints its lines; leaves watch mode off.
VideoFigures measure_video(engine::TolvaroApp& app, engine::RegionGrabber& grabber, SwitchableTranslator& translator,
                           const testing::XSession& x, const std::string& work_dir);

}  // namespace tolvaro::bench
