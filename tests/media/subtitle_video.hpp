#pragma once

// Real video with soft subtitles for the watch-mode tests and the engine
// bench: the generated videos, mpv playing one with its JSON IPC socket, and
// the readings a run produced scored cue by cue.

#include "support/test_process.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tolvaro::testing {

// The videos' backgrounds, in the order they are measured.
inline const std::vector<std::string> VIDEO_BACKGROUNDS = {"calm", "busy", "photo"};
inline constexpr double VIDEO_SECONDS = 75;

// Runs the generator (once per change of its inputs) and gives the folder
// holding calm.mkv, busy.mkv and photo.mkv; "" when it failed (its output is
// then in `<folder>/make.log`).
std::string ensure_test_videos();

struct Cue {
    int index = 0;
    double start_s = 0, end_s = 0;
    std::string text;  // the cue's lines joined by one space
};

// The cues of the subtitle file muxed into every video.
std::vector<Cue> subtitle_cues();
std::vector<Cue> read_srt(const std::string& path);

// mpv from the system on a display, borderless at (x, y) in the video's own
// size, paused on the first frame with its soft subtitles on, no sound, no
// on-screen controller or messages; commands go through its IPC socket.
class MpvPlayer {
public:
    static constexpr int WIDTH = 854, HEIGHT = 480;
    static constexpr auto COMMAND_TIMEOUT = std::chrono::seconds(5);

    MpvPlayer(const std::map<std::string, std::string>& env, const std::string& video, int x, int y,
              const std::string& work_dir);
    ~MpvPlayer();
    MpvPlayer(const MpvPlayer&) = delete;
    MpvPlayer& operator=(const MpvPlayer&) = delete;

    // The IPC socket answered and the first frame is up.
    bool ok() const { return _fd >= 0; }
    ProcessId pid() const { return _process.pid(); }
    bool running() { return _process.running(); }
    std::string log() const { return read_file(_log); }

    // One command's reply ({"error": ..., "data": ...}); nothing on a time-out or a broken socket.
    std::optional<nlohmann::json> command(const nlohmann::json& args);
    std::optional<double> playback_time();
    bool set_paused(bool paused);

private:
    ChildProcess _process;
    std::string _log;
    std::string _socket_path;
    int _fd = -1;
    int _next_id = 1;
    std::string _pending;  // bytes read past the last reply line
};

// Maps the player's clock to the wall clock while it plays at normal speed:
// each sample is one playback-time read between two clock readings.
class MediaClock {
public:
    void sample(MpvPlayer& player);
    bool ready() const { return !_offsets.empty(); }
    // The wall time at which the media showed `media_s`.
    std::chrono::system_clock::time_point wall_at(double media_s) const;
    double media_at(std::chrono::system_clock::time_point wall) const;

private:
    double _offset_ms() const;
    std::vector<double> _offsets;  // wall ms since the epoch less media ms
};

// A reading at a moment of the media: a result shown with its cards, or an
// OCR reading.
struct Reading {
    double media_s = 0;
    std::string text;
};

struct CueOutcome {
    int times_read = 0;
    bool exact = false;               // the first reading equals the cue
    std::optional<double> latency_ms;  // cue start to its first reading
    std::string first_text;
};

struct VideoScore {
    std::vector<CueOutcome> cues;  // one per cue, in order
    std::size_t read = 0, exact = 0, duplicates = 0;
    std::vector<Reading> junk;  // shown readings that match no cue on screen then
    std::optional<double> median_latency_ms;
};

// Whether a reading is this cue: one from its start to a little after its
// end whose text is close to the cue's (normalised edit distance).
inline constexpr double CUE_MATCH_SIMILARITY = 0.6;
inline constexpr double CUE_LATE_S = 3.0;

// Texts compared as the user reads them: runs of white space as one space,
// typographic quotes as plain ones, no space at either end.
std::string normalised_text(const std::string& text);
double text_similarity(const std::string& a, const std::string& b);

VideoScore score_readings(const std::vector<Cue>& cues, const std::vector<Reading>& shown);
// OCR readings taken while no cue stood on the screen.
std::vector<Reading> gap_readings(const std::vector<Cue>& cues, const std::vector<Reading>& readings);

// The engine's log lines holding `mark`: when each was written (the log's
// local time to the millisecond) and the text after the mark.
struct TimedLine {
    std::chrono::system_clock::time_point at;
    std::string text;
};
std::vector<TimedLine> timed_lines(const std::string& log, const std::string& mark);

// One line per cue and the totals, for a test's output or the bench.
std::string describe(const std::vector<Cue>& cues, const VideoScore& score);

double median_of(std::vector<double> values);

}  // namespace tolvaro::testing
