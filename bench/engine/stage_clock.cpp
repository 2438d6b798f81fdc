/*
 * Measures a capture from inside by standing in for product functions: a wrapper takes the time,
 * calls the real function and files the result under a mutex. Three stores are kept apart. The
 * stage record is written whenever a wrapper for a stage or a web request runs, while the text log
 * and the cost tally fill only between their start and take calls. A caller resets the record,
 * lets the product work, then reads a copy. Roads chosen per translator change how
 * timed_process_sentence orders its requests and whether timed_http_request may reuse connections.
 */
#include "stage_clock.hpp"

#include "capture/screen_capture.hpp"
#include "common/types.hpp"
#include "dictionary/dictionary_bridge.hpp"
#include "net/http_client.hpp"
#include "ocr/ocr_engine.hpp"
#include "overlay/overlay_window.hpp"
#include "vocabulary/translator.hpp"
#include "watch/change_detector.hpp"
#include "watch/text_mask.hpp"

#include <opencv2/imgcodecs.hpp>

#include <sys/resource.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>

namespace tolvaro::bench {
namespace {

std::mutex record_mutex;
// Each stage keeps its latest run only, whereas the web calls add up until reset_stage_record().
StageRecord record;

std::mutex text_log_mutex;
bool text_log_on = false;  // under text_log_mutex
TextLog text_log;

// `list` picks the member to append to. The moment is taken before the lock, so waiting for the
// mutex does not shift it.
void log_text(std::vector<TimedText> TextLog::*list, const std::string& text) {
    const auto at = std::chrono::system_clock::now();
    std::lock_guard lock(text_log_mutex);
    if (text_log_on) (text_log.*list).push_back({at, text});
}

std::mutex cost_mutex;
bool cost_on = false;  // under cost_mutex
PlaybackCost cost;
// The watcher thread's own CPU clock when first and last seen in the window.
std::optional<double> watcher_cpu_first, watcher_cpu_last;

double thread_cpu_ms() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * 1000.0 + t.tv_nsec / 1e6;
}

// User plus system time over all threads of the process; work that other threads do during a
// measured call is therefore counted with it.
double process_cpu_ms() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// Times `fn` into `tally` on the thread's clock (or the process's) while a tally runs.
template <typename Fn>
auto tallied(CpuTally PlaybackCost::*tally, bool whole_process, bool on_watcher, Fn fn) {
    // The clocks are read even with the tally off, and cost_on is checked only after `fn` has
    // returned: a call that straddles the start counts in full, one that straddles the end not at
    // all. No lock is held while `fn` runs, so wrapped functions may nest or run side by side.
    const double wall0 = now_ms();
    const double cpu0 = whole_process ? process_cpu_ms() : thread_cpu_ms();
    auto result = fn();
    const double cpu1 = whole_process ? process_cpu_ms() : thread_cpu_ms();
    const double wall1 = now_ms();
    std::lock_guard lock(cost_mutex);
    if (cost_on) {
        CpuTally& t = cost.*tally;
        ++t.calls;
        t.cpu_ms += cpu1 - cpu0;
        t.wall_ms += wall1 - wall0;
        if (on_watcher) {
            // The first reading stays and the last one moves on, so their difference also covers
            // the thread's work between calls. Calls from 10 to 12 and from 30 to 35 ms give 25
            // here, while their tallies add up to 7.
            if (!watcher_cpu_first) watcher_cpu_first = cpu0;
            watcher_cpu_last = cpu1;
        }
    }
    return result;
}

std::string sample_dir;  // under text_log_mutex

std::mutex road_mutex;
std::map<const Translator*, BenchRoad> roads;
// The translator at work takes no connection reuse: captures run one at a time.
std::atomic<bool> services_without_reuse{false};

// Returns a copy, so the lock is not held while the translator works.
BenchRoad road_of(const Translator* translator) {
    std::lock_guard lock(road_mutex);
    auto it = roads.find(translator);
    return it == roads.end() ? BenchRoad{} : it->second;
}

bool is_service_url(const std::string& url) {
    return url.find("/translate_a/single") != std::string::npos || url.find("/api/v2/entries/") != std::string::npos;
}

// `fn` runs under record_mutex, which is not recursive: it must not call update() or
// stage_record() itself.
template <typename Fn>
void update(Fn fn) {
    std::lock_guard lock(record_mutex);
    fn(record);
}

}  // namespace

// Steady time has an arbitrary origin and does not jump when the system clock is set; text log
// stamps use the system clock and cannot be compared with it.
double now_ms() {
    using namespace std::chrono;
    return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

double StageRecord::sentence_request_ms() const {
    // The product asks for the sentence before any word, with q= last in the query.
    const std::string tail = "q=" + net::url_encode(text);
    for (const auto& call : calls) {
        if (call.start_ms < translate.start_ms || call.start_ms > translate.end_ms) continue;
        if (call.url.find("/translate_a/single") == std::string::npos) continue;
        // A request for other text ends differently and is passed over; of several matches the one
        // filed first is used.
        if (call.url.size() >= tail.size() && call.url.ends_with(tail)) return call.end_ms - call.start_ms;
    }
    return 0;
}

std::size_t StageRecord::calls_to(const std::string& path_part) const {
    std::size_t n = 0;
    // The comparison adds 1 or 0, so a URL counts once however often the part occurs in it.
    for (const auto& call : calls) n += call.url.find(path_part) != std::string::npos;
    return n;
}

void set_bench_road(const Translator* translator, BenchRoad road) {
    std::lock_guard lock(road_mutex);
    // This combination is not stored: road_of() answers BenchRoad{} for a translator without an
    // entry.
    if (road.reuse_connections && !road.sentence_first) roads.erase(translator);
    else roads[translator] = road;
}

void reset_stage_record() {
    update([](StageRecord& r) { r = {}; });
}

StageRecord stage_record() {
    std::lock_guard lock(record_mutex);
    return record;
}

void dump_samples_to(const std::string& dir) {
    std::lock_guard lock(text_log_mutex);
    sample_dir = dir;
}

void start_text_log() {
    std::lock_guard lock(text_log_mutex);
    text_log = {};
    text_log_on = true;
}

TextLog take_text_log() {
    std::lock_guard lock(text_log_mutex);
    text_log_on = false;
    return std::move(text_log);
}

void start_cost_tally() {
    std::lock_guard lock(cost_mutex);
    cost = {};
    watcher_cpu_first.reset();
    watcher_cpu_last.reset();
    cost_on = true;
}

PlaybackCost take_cost_tally() {
    std::lock_guard lock(cost_mutex);
    cost_on = false;
    // Without a watcher call in the window both marks are empty, and the value set by
    // start_cost_tally() stands.
    if (watcher_cpu_first && watcher_cpu_last) cost.watcher_thread_cpu_ms = *watcher_cpu_last - *watcher_cpu_first;
    return cost;
}

}  // namespace tolvaro::bench

// The wrappers. The linker sends every outside call of the wrapped symbol to
// __wrap_<symbol> and __real_<symbol> to the original. A member function is
// declared here as a free one taking the object first: the Itanium C++ ABI
// passes `this` there (after the hidden return slot, as for a free function).
// A product signature change leaves __real_ unresolved: the link fails loudly.
namespace tolvaro::bench::wrapped {

using namespace tolvaro;

// The asm label sets the symbol name in place of the compiler's mangling. The K in _ZNK marks a
// const member function, hence the pointer to const.
cv::Mat real_capture(const capture::ScreenCapture* self, capture::GrabFailure* failure) __asm__("__real__ZNK7tolvaro7capture13ScreenCapture7captureEPNS0_11GrabFailureE");
cv::Mat timed_capture(const capture::ScreenCapture* self, capture::GrabFailure* failure) __asm__("__wrap__ZNK7tolvaro7capture13ScreenCapture7captureEPNS0_11GrabFailureE");

// The B5cxx11 tag comes from returning libstdc++'s newer std::string; with the old string ABI the
// symbol would be named differently.
std::string real_extract_text(ocr::OCREngine* self, const cv::Mat& image, const ocr::OCREngine::PreprocessFn& fn)
    __asm__("__real__ZN7tolvaro3ocr9OCREngine12extract_textB5cxx11ERKN2cv3MatERKSt8functionIFSt6vectorIS3_SaIS3_EES5_EE");
std::string timed_extract_text(ocr::OCREngine* self, const cv::Mat& image, const ocr::OCREngine::PreprocessFn& fn)
    __asm__("__wrap__ZN7tolvaro3ocr9OCREngine12extract_textB5cxx11ERKN2cv3MatERKSt8functionIFSt6vectorIS3_SaIS3_EES5_EE");

CaptureResult real_process_sentence(Translator* self, const std::string& sentence, bool detect)
    __asm__("__real__ZN7tolvaro10Translator16process_sentenceERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEEb");
CaptureResult timed_process_sentence(Translator* self, const std::string& sentence, bool detect)
    __asm__("__wrap__ZN7tolvaro10Translator16process_sentenceERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEEb");

SavedWords real_load_words(DictionaryBridge* self)
    __asm__("__real__ZN7tolvaro16DictionaryBridge10load_wordsB5cxx11Ev");
SavedWords timed_load_words(DictionaryBridge* self)
    __asm__("__wrap__ZN7tolvaro16DictionaryBridge10load_wordsB5cxx11Ev");

void real_update_content(overlay::OverlayWindow* self, const CaptureResult& data, const QSet<QString>& known)
    __asm__("__real__ZN7tolvaro7overlay13OverlayWindow14update_contentERKNS_13CaptureResultERK4QSetI7QStringE");
void timed_update_content(overlay::OverlayWindow* self, const CaptureResult& data, const QSet<QString>& known)
    __asm__("__wrap__ZN7tolvaro7overlay13OverlayWindow14update_contentERKNS_13CaptureResultERK4QSetI7QStringE");
void real_show_result_quietly(overlay::OverlayWindow* self, const CaptureResult& data, const QSet<QString>& known)
    __asm__("__real__ZN7tolvaro7overlay13OverlayWindow19show_result_quietlyERKNS_13CaptureResultERK4QSetI7QStringE");
void logged_show_result_quietly(overlay::OverlayWindow* self, const CaptureResult& data, const QSet<QString>& known)
    __asm__("__wrap__ZN7tolvaro7overlay13OverlayWindow19show_result_quietlyERKNS_13CaptureResultERK4QSetI7QStringE");

watch::BandSignature real_band_signature(const cv::Mat& band)
    __asm__("__real__ZN7tolvaro5watch14band_signatureERKN2cv3MatE");
watch::BandSignature tallied_band_signature(const cv::Mat& band)
    __asm__("__wrap__ZN7tolvaro5watch14band_signatureERKN2cv3MatE");
bool real_observe(watch::ChangeDetector* self, const watch::BandSignature& sample)
    __asm__("__real__ZN7tolvaro5watch14ChangeDetector7observeERKNS0_13BandSignatureE");
bool tallied_observe(watch::ChangeDetector* self, const watch::BandSignature& sample)
    __asm__("__wrap__ZN7tolvaro5watch14ChangeDetector7observeERKNS0_13BandSignatureE");
watch::SubtitleViews real_subtitle_views(const cv::Mat& bgr, const watch::TextMask* standing)
    __asm__("__real__ZN7tolvaro5watch14subtitle_viewsERKN2cv3MatEPKNS0_8TextMaskE");
watch::SubtitleViews tallied_subtitle_views(const cv::Mat& bgr, const watch::TextMask* standing)
    __asm__("__wrap__ZN7tolvaro5watch14subtitle_viewsERKN2cv3MatEPKNS0_8TextMaskE");

net::HttpResponse real_http_request(const net::HttpRequest& request)
    __asm__("__real__ZN7tolvaro3net12http_requestERKNS0_11HttpRequestE");
net::HttpResponse timed_http_request(const net::HttpRequest& request)
    __asm__("__wrap__ZN7tolvaro3net12http_requestERKNS0_11HttpRequestE");

cv::Mat timed_capture(const capture::ScreenCapture* self, capture::GrabFailure* failure) {
    const double start = now_ms();
    cv::Mat image = real_capture(self, failure);
    const double end = now_ms();
    update([&](StageRecord& r) { r.grab = {start, end}; });
    return image;
}

std::string timed_extract_text(ocr::OCREngine* self, const cv::Mat& image, const ocr::OCREngine::PreprocessFn& fn) {
    const double start = now_ms();
    std::string text = tallied(&PlaybackCost::ocr, true, false, [&] { return real_extract_text(self, image, fn); });
    const double end = now_ms();
    // The text is kept because sentence_request_ms() finds the sentence's request by it.
    update([&](StageRecord& r) {
        r.ocr = {start, end};
        r.text = text;
    });
    log_text(&TextLog::read, text);
    return text;
}

CaptureResult timed_process_sentence(Translator* self, const std::string& sentence, bool detect) {
    const BenchRoad road = road_of(self);
    const double start = now_ms();
    // Set before the translator runs and cleared when it is done. The flag is global, so it also
    // governs service requests sent from other threads meanwhile.
    services_without_reuse = !road.reuse_connections;
    CaptureResult result;
    if (road.sentence_first) {
        // The sentence and its detection one after the other; the words then
        // find the sentence in the translator's memory and run as the product's.
        std::string translation = self->translate_sentence(sentence);
        std::optional<std::string> detected = detect ? self->detect_language(sentence) : std::nullopt;
        // Detection is passed as false because it was already dealt with above; the two results
        // are put in by hand afterwards. This branch does not go through tallied().
        result = real_process_sentence(self, sentence, false);
        result.translation = translation;
        result.detected_lang = detected;
    } else {
        result = tallied(&PlaybackCost::translate, true, false,
                         [&] { return real_process_sentence(self, sentence, detect); });
    }
    services_without_reuse = false;
    const double end = now_ms();
    update([&](StageRecord& r) {
        r.translate = {start, end};
        r.cards = result.words.size();
    });
    return result;
}

SavedWords timed_load_words(DictionaryBridge* self) {
    const double start = now_ms();
    SavedWords words = real_load_words(self);
    const double end = now_ms();
    update([&](StageRecord& r) { r.known = {start, end}; });
    return words;
}

void timed_update_content(overlay::OverlayWindow* self, const CaptureResult& data, const QSet<QString>& known) {
    const double start = now_ms();
    real_update_content(self, data, known);
    const double end = now_ms();
    update([&](StageRecord& r) { r.render = {start, end}; });
}

void logged_show_result_quietly(overlay::OverlayWindow* self, const CaptureResult& data, const QSet<QString>& known) {
    // tallied() stores what `fn` returns, which a void call cannot give, so the lambda returns a
    // dummy 0.
    tallied(&PlaybackCost::show, true, false, [&] {
        real_show_result_quietly(self, data, known);
        return 0;
    });
    log_text(&TextLog::shown, data.sentence);
}

watch::BandSignature tallied_band_signature(const cv::Mat& band) {
    {
        // This block ends before the tally begins, so the PNG is written outside the mask figures
        // and the lock is released. The writing still runs on the same thread, so from the second
        // tallied call on it is part of the watcher thread's CPU time.
        std::lock_guard lock(text_log_mutex);
        if (text_log_on && !sample_dir.empty()) {
            // Numbered by position: the first sample of each log is 0.png, and a new log in the
            // same directory writes over the old files.
            const std::string path = sample_dir + "/" + std::to_string(text_log.samples.size()) + ".png";
            cv::imwrite(path, band);
            text_log.samples.push_back({std::chrono::system_clock::now(), path});
        }
    }
    // Calls marked as watcher work have to come from one thread, or the first and last readings
    // would belong to different clocks.
    return tallied(&PlaybackCost::mask, false, true, [&] { return real_band_signature(band); });
}

bool tallied_observe(watch::ChangeDetector* self, const watch::BandSignature& sample) {
    return tallied(&PlaybackCost::observe, false, true, [&] { return real_observe(self, sample); });
}

// Tallied on the thread clock but not as watcher work, so it leaves the watcher's first and last
// marks alone.
watch::SubtitleViews tallied_subtitle_views(const cv::Mat& bgr, const watch::TextMask* standing) {
    return tallied(&PlaybackCost::prepare, false, false, [&] { return real_subtitle_views(bgr, standing); });
}

net::HttpResponse timed_http_request(const net::HttpRequest& request) {
    const double start = now_ms();
    net::HttpResponse response;
    if (services_without_reuse && is_service_url(request.url)) {
        net::HttpRequest own = request;
        own.reuse_connection = false;
        response = real_http_request(own);
    } else {
        response = real_http_request(request);
    }
    const double end = now_ms();
    // Filed on completion, so `calls` is in order of ending, not starting. The full URL is kept
    // for calls_to() and sentence_request_ms() to search.
    update([&](StageRecord& r) { r.calls.push_back({request.url, start, end, response.new_connections}); });
    return response;
}

}  // namespace tolvaro::bench::wrapped
