#pragma once

// Stage times of one capture, taken inside the controller's own road by
// link-time wrappers around the calls its worker makes (see CMakeLists.txt),
// so the split adds up to the same road that is timed as a whole.

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace tolvaro {
class Translator;
}

namespace tolvaro::bench {

// Milliseconds on the steady clock.
double now_ms();

struct HttpCall {
    std::string url;
    double start_ms = 0, end_ms = 0;
    long new_connections = 0;
};

struct Interval {
    double start_ms = 0, end_ms = 0;
    double ms() const { return end_ms - start_ms; }
};

// What the wrapped calls saw since the last reset; captures run one at a time.
struct StageRecord {
    Interval grab;       // ScreenCapture::capture
    Interval ocr;        // OCREngine::extract_text
    Interval translate;  // Translator::process_sentence: sentence and word details
    Interval known;      // DictionaryBridge::load_words
    Interval render;     // OverlayWindow::update_content
    std::string text;    // what OCR read
    std::size_t cards = 0;
    std::vector<HttpCall> calls;  // every request, any thread

    // The sentence's own translation request inside process_sentence (0 when cached).
    double sentence_request_ms() const;
    std::size_t calls_to(const std::string& path_part) const;
};

void reset_stage_record();
StageRecord stage_record();

// What OCR read and which watch results reached the panel's cards
// (OverlayWindow::show_result_quietly), each with the wall-clock moment it
// ended, from start_text_log() to take_text_log().
struct TimedText {
    std::chrono::system_clock::time_point at;
    std::string text;
};
struct TextLog {
    std::vector<TimedText> read, shown;
    std::vector<TimedText> samples;  // the watcher's bands written as PNG files (see dump_samples_to)
};
// While a text log runs, every band the watcher samples is written into
// `dir` (none when empty), for looking at the footage afterwards.
void dump_samples_to(const std::string& dir);
void start_text_log();
TextLog take_text_log();

// Where the process's CPU went between start_cost_tally() and
// take_cost_tally(): the watcher's thread as a whole (its grabs, masks and
// comparisons), its mask and comparison calls alone, and the process's CPU
// (every thread, ONNX Runtime's pool included) while OCR, the translation and
// the panel's show ran.
struct CpuTally {
    std::size_t calls = 0;
    double cpu_ms = 0, wall_ms = 0;
};
struct PlaybackCost {
    double watcher_thread_cpu_ms = 0;
    CpuTally mask, observe, prepare, ocr, translate, show;
};
void start_cost_tally();
PlaybackCost take_cost_tally();

// Older roads of a translator's capture, which the product no longer takes,
// for the bench to compare against: every service request on a connection of
// its own, and the sentence with its detection before any word.
struct BenchRoad {
    bool reuse_connections = true;
    bool sentence_first = false;
};
// Taken by the wrappers whenever `translator` works; the product's road when
// never set. Set it back before the translator goes, or its address may hand
// the road to the next one.
void set_bench_road(const Translator* translator, BenchRoad road);

}  // namespace tolvaro::bench
