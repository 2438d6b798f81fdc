/*
 * Scripted replacements for the controller's parts, so a test can drive it without a real screen,
 * OCR, network or keyboard. FakeGrabber hands out images in which FakeScreen has encoded a text's
 * number, and text_of turns such an image back into the text. The gates hold a call midway, while
 * the two pads keep the controller's callbacks so that a test can fire them.
 * FakePartsTest::start_engine puts it all together; only the settings come from the real
 * ConfigManager. State is mostly guarded by mutexes, because calls may come from different
 * threads.
 */
#include "fake_parts.hpp"

#include "overlay/ui_test_helpers.hpp"
#include "startup/config_manager.hpp"
#include "support/test_process.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace tolvaro::testing {

void Gate::wait() {
    std::unique_lock lock(_mutex);
    // Announced before the wait, so held() turns true as soon as a caller has arrived.
    ++_held;
    _changed.notify_all();
    // Bounded, so a failing test cannot hang its suite.
    _changed.wait_for(lock, std::chrono::seconds(60), [&] { return _open; });
    --_held;
}

void Gate::open() {
    std::lock_guard lock(_mutex);
    // Stays open for good: later calls to wait() pass straight through.
    _open = true;
    _changed.notify_all();
}

bool Gate::held() const {
    std::lock_guard lock(_mutex);
    return _held > 0;
}

cv::Mat FakeScreen::image_of(const std::string& text) {
    std::lock_guard lock(_mutex);
    _texts.push_back(text);
    // Numbers start at 1, which leaves 0, a black image, to mean no text. The 300th text is stored
    // as 300 % 256 = 44 and 300 / 256 = 1, and read back as 44 + 256 * 1 = 300.
    const int id = static_cast<int>(_texts.size());
    // The id in the first two channels of every pixel.
    return cv::Mat(90, 640, CV_8UC3, cv::Scalar(id % 256, id / 256, 0));
}

std::string FakeScreen::text_of(const cv::Mat& image) const {
    if (image.empty() || image.type() != CV_8UC3) return "";
    const cv::Vec3b pixel = image.at<cv::Vec3b>(0, 0);
    const std::size_t id = pixel[0] + 256u * pixel[1];
    std::lock_guard lock(_mutex);
    // A number outside the list, such as the 0 of a black image, gives an empty text instead of an
    // access out of range.
    return id >= 1 && id <= _texts.size() ? _texts[id - 1] : "";
}

void FakeGrabber::show(const std::string& text) {
    // Painted before the lock is taken, so the grabber's mutex is never held while waiting for the
    // screen's.
    cv::Mat image = _screen->image_of(text);
    std::lock_guard lock(_mutex);
    _image = image;
    _failure = capture::GrabFailure::none;
}

void FakeGrabber::fail_with(capture::GrabFailure failure) {
    std::lock_guard lock(_mutex);
    // Lasts until the next show(), which clears it; the current image is kept meanwhile.
    _failure = failure;
}

cv::Mat FakeGrabber::grab(capture::GrabFailure* failure) const {
    // Refused grabs count too.
    ++grabs;
    std::lock_guard lock(_mutex);
    capture::GrabFailure why = _failure;
    // A scripted failure takes precedence; a missing or invalid region is reported only when none
    // is set.
    if (why == capture::GrabFailure::none && !(_region && _region->is_valid())) why = capture::GrabFailure::no_region;
    // Nothing shown: an empty stretch of screen, which holds no text.
    cv::Mat image = why != capture::GrabFailure::none ? cv::Mat()
                    : _image.empty()                   ? cv::Mat(90, 640, CV_8UC3, cv::Scalar(0, 0, 0))
                                                       : _image;
    if (failure) *failure = why;
    return image;
}

std::optional<CaptureRegion> FakeGrabber::region() const {
    std::lock_guard lock(_mutex);
    return _region;
}

void FakeGrabber::set_region(const CaptureRegion& region) {
    std::lock_guard lock(_mutex);
    _region = region;
}

bool FakeGrabber::has_valid_region() const {
    std::lock_guard lock(_mutex);
    return _region && _region->is_valid();
}

std::optional<CaptureRegion> FakeGrabber::desktop() const {
    return CaptureRegion{.top = 0, .left = 0, .width = 1920, .height = 1080};
}

ocr::InstallResults FakeOcr::ensure_languages_installed(const ocr::ProgressFn& on_progress,
                                                        ocr::InstallTrigger trigger) {
    // Any trigger other than start counts as asked for.
    ++(trigger == ocr::InstallTrigger::start ? start_installs : asked_installs);
    for (const auto& result : packs)
        if (on_progress) on_progress(result.code, result.ok);
    return packs;
}

CaptureResult FakeTranslator::process_sentence(const std::string& sentence, bool detect_language) {
    // Counted before the gate, so a test can see that a call has begun while it is still held.
    ++calls;
    if (gate) gate->wait();
    CaptureResult result;
    result.sentence = sentence;
    result.translation_failure = failure;
    // On failure the translation stays unset, but the sentence and the words below are still
    // filled in.
    if (result.translation_failure == TranslationFailure::none) result.translation = "tr:" + sentence;
    if (detect_language) {
        ++detections;
        if (!detection_fails) result.detected_lang = "de";
    }
    std::istringstream words(sentence);
    // Splits at whitespace only, so punctuation stays on the word: "Hello, you" gives "hello," and
    // "you", translated as "tr:hello," and "tr:you".
    for (std::string word; words >> word;) {
        WordEntry entry;
        entry.original = word;
        entry.details.word = word;
        // The cast keeps bytes above 127, as in UTF-8 letters, from reaching tolower as negative
        // values, which is undefined behaviour.
        for (char& c : entry.details.word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        entry.details.translation = "tr:" + entry.details.word;
        result.words.push_back(entry);
    }
    return result;
}

tolvaro::SavedWords FakeDictionary::saved_words() {
    // Waits before locking, so set_saved() and the other methods still work while this call is
    // held.
    if (list_gate) list_gate->wait();
    std::lock_guard lock(_mutex);
    return _saved;
}

SaveResult FakeDictionary::add_word(const NewWord& word) {
    if (save_gate) save_gate->wait();
    std::lock_guard lock(_mutex);
    // Recorded before the answer is looked up, so added() also lists words whose save was refused.
    _added.push_back(word.english);
    auto answer = _answers.find(word.english);
    // A scripted answer leaves the saved set alone, whatever its outcome. Without one, adding the
    // same word twice reports saved both times.
    if (answer != _answers.end()) return answer->second;
    _saved.insert(word.english);
    return {SaveOutcome::saved};
}

void FakeDictionary::set_saved(std::set<std::string> words) {
    std::lock_guard lock(_mutex);
    _saved = std::move(words);
}

void FakeDictionary::answer(const std::string& word, SaveResult result) {
    std::lock_guard lock(_mutex);
    _answers[word] = result;
}

std::vector<std::string> FakeDictionary::added() const {
    std::lock_guard lock(_mutex);
    return _added;
}

namespace {

class PadHotkey : public hotkey::GlobalHotkey {
public:
    explicit PadHotkey(std::shared_ptr<std::atomic<bool>> stopped) : _stopped(std::move(stopped)) {}
    // Sets the flag shared with the pad, which makes later presses do nothing.
    void stop() override { *_stopped = true; }

private:
    std::shared_ptr<std::atomic<bool>> _stopped;
};

}  // namespace

engine::EngineParts::StartHotkey HotkeyPad::factory() {
    return [on_press = _on_press, stopped = _stopped](hotkey::GlobalHotkey::Callback callback, std::string*) {
        *on_press = std::move(callback);
        *stopped = false;
        return std::make_unique<PadHotkey>(stopped);
    };
}

void HotkeyPad::press() {
    // Does nothing until the factory's function has stored a callback. The callback runs on the
    // caller's thread.
    if (*_on_press && !*_stopped) (*_on_press)();
}

// Shared by the pad, the start function and the watcher handed to the controller, so a test can
// still query it after the controller has destroyed its watcher.
struct WatcherPad::State {
    std::mutex mutex;
    bool running = false;
    bool paused = false;
    std::uint64_t samples = 0;
    watch::SubtitleWatcher::OnSubtitle on_subtitle;
    watch::CaptureTicket latest;
};

namespace {

class PadWatcher : public engine::Watcher {
public:
    explicit PadWatcher(std::shared_ptr<WatcherPad::State> state) : _state(std::move(state)) {}
    ~PadWatcher() override {
        std::lock_guard lock(_state->mutex);
        _state->running = false;
        // Lets go of the callback with the watcher, so the pad does not keep alive what it
        // captured.
        _state->on_subtitle = nullptr;
    }
    void pause() override {
        std::lock_guard lock(_state->mutex);
        _state->paused = true;
    }
    void resume() override {
        std::lock_guard lock(_state->mutex);
        _state->paused = false;
    }
    bool paused() const override {
        std::lock_guard lock(_state->mutex);
        return _state->paused;
    }
    bool capture_running() const override {
        std::lock_guard lock(_state->mutex);
        return _state->latest.held();
    }
    std::uint64_t samples() const override {
        std::lock_guard lock(_state->mutex);
        return _state->samples;
    }

private:
    std::shared_ptr<WatcherPad::State> _state;
};

}  // namespace

engine::EngineParts::StartWatcher WatcherPad::factory() {
    // Created once and reused, so a second start resets running and paused but carries the sample
    // count on.
    if (!_state) _state = std::make_shared<State>();
    return [state = _state](watch::SubtitleWatcher::RegionSource, watch::SubtitleWatcher::OnSubtitle report) {
        std::lock_guard lock(state->mutex);
        state->running = true;
        state->paused = false;
        state->on_subtitle = std::move(report);
        return std::make_unique<PadWatcher>(state);
    };
}

// Plays one new subtitle to the controller and tells whether it was delivered. factory() must have
// been called before, as it creates the state.
bool WatcherPad::report(const cv::Mat& band) {
    watch::SubtitleWatcher::OnSubtitle report;
    watch::CaptureTicket ticket = watch::CaptureTicket::issue();
    {
        std::lock_guard lock(_state->mutex);
        // Counted even when the watcher is paused or gone and the band is dropped.
        ++_state->samples;
        if (!_state->running || _state->paused) return false;
        // Copied so that it can be called after the lock is released: a callback that pauses the
        // watcher takes the same mutex and would otherwise deadlock.
        report = _state->on_subtitle;
        // As the real one: the subtitle before has left the band.
        _state->latest.mark_gone();
        // The pad keeps this copy for capture_running(), while the callback receives the other.
        _state->latest = ticket;
    }
    report(band, band, std::move(ticket));
    return true;
}

bool WatcherPad::capture_running() const {
    if (!_state) return false;
    std::lock_guard lock(_state->mutex);
    return _state->latest.held();
}

bool WatcherPad::running() const {
    if (!_state) return false;
    std::lock_guard lock(_state->mutex);
    return _state->running;
}

void FakePartsTest::SetUp() {
    work_dir = make_temp_dir("tolvaro-controller");
    ::setenv("XDG_DATA_HOME", (work_dir + "/data").c_str(), 1);
    grabber = std::make_shared<FakeGrabber>(screen);
    logs = std::make_unique<LogCapture>();
}

void FakePartsTest::TearDown() {
    // The controller goes before the parts it uses, and deferred deletions run while the log is
    // still being captured.
    app.reset();
    parts = {};
    flush_deferred_deletes();
    logs.reset();
}

std::string FakePartsTest::config_path() const { return work_dir + "/data/Tolvaro/config.json"; }

void FakePartsTest::write_config(const nlohmann::ordered_json& settings) {
    std::filesystem::create_directories(work_dir + "/data/Tolvaro");
    std::ofstream(config_path()) << settings.dump(2);
}

nlohmann::json FakePartsTest::read_config() const {
    return nlohmann::json::parse(read_file(config_path()), nullptr, false);
}

nlohmann::ordered_json FakePartsTest::a_region() {
    return {{"left", 100}, {"top", 700}, {"width", 640}, {"height", 90}};
}

std::unique_ptr<engine::TolvaroApp> FakePartsTest::start_engine() {
    parts = {};
    parts.settings = ConfigManager::for_current_user();
    const auto region = capture::region_from_json(parts.settings->get("capture_region"));
    // Set on every start, so a region from an earlier run does not linger. The stored region is
    // read once here, so write_config() has to come first.
    grabber->set_region(region.value_or(CaptureRegion{}));
    parts.grabber = grabber;
    parts.ocr = ocr;
    parts.translator = translator;
    parts.dictionary = dictionary;
    parts.start_hotkey = hotkey.factory();
    parts.start_watcher = watcher.factory();
    // Captures the pointers, not the values, so a test can change the answer after the controller
    // has started.
    parts.open_dictionary = [opens = dictionary_opens, answer = dictionary_answer] {
        ++*opens;
        return answer->load();
    };
    return std::make_unique<engine::TolvaroApp>(parts);
}

bool FakePartsTest::wait_for_history(std::size_t count, int timeout_ms) {
    return qt_wait_until([&] { return app->overlay()->history().size() >= count; },
                         std::chrono::milliseconds(timeout_ms));
}

QString FakePartsTest::status() const { return probe(*app->overlay()).status_label->text(); }

}  // namespace tolvaro::testing
