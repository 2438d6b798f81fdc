#pragma once

// The controller over fakes of its parts, on the offscreen platform: no X
// server, no OCR models, no service. The screen shows what the test puts on
// it; the hot-key's press and the watcher's report are calls.
#include "roles/engine/engine_parts.hpp"
#include "roles/engine/tolvaro_app.hpp"

#include "overlay/overlay_window.hpp"
#include "startup/config_manager.hpp"
#include "support/log_capture.hpp"
#include "support/panel_probe.hpp"
#include "support/test_process.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <QLabel>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace tolvaro::testing {

// Calls held until the test opens it.
class Gate {
public:
    void wait();
    void open();
    // A caller is held at the gate now.
    bool held() const;

private:
    mutable std::mutex _mutex;
    std::condition_variable _changed;
    bool _open = false;
    int _held = 0;
};

// What the screen shows: each text gets an image of its own, which the fake
// OCR reads back as that text.
class FakeScreen {
public:
    cv::Mat image_of(const std::string& text);
    std::string text_of(const cv::Mat& image) const;

private:
    mutable std::mutex _mutex;
    std::vector<std::string> _texts;
};

class FakeGrabber : public engine::RegionGrabber {
public:
    explicit FakeGrabber(std::shared_ptr<FakeScreen> screen) : _screen(std::move(screen)) {}
    void show(const std::string& text);
    void fail_with(capture::GrabFailure failure);

    cv::Mat grab(capture::GrabFailure* failure) const override;
    std::optional<CaptureRegion> region() const override;
    void set_region(const CaptureRegion& region) override;
    bool has_valid_region() const override;
    std::optional<CaptureRegion> desktop() const override;

    mutable std::atomic<int> grabs{0};

private:
    std::shared_ptr<FakeScreen> _screen;
    mutable std::mutex _mutex;
    std::optional<CaptureRegion> _region;
    cv::Mat _image;
    capture::GrabFailure _failure = capture::GrabFailure::none;
};

class FakeOcr : public engine::Ocr {
public:
    explicit FakeOcr(std::shared_ptr<FakeScreen> screen) : _screen(std::move(screen)) {}
    std::string read_text(const cv::Mat& image) override { return _screen->text_of(image); }
    bool check_installed() override { return true; }
    void warm_up() override { ++warm_ups; }
    ocr::InstallResults ensure_languages_installed(const ocr::ProgressFn& on_progress,
                                                   ocr::InstallTrigger trigger) override;
    bool has_primary_engine() const override { return true; }

    ocr::InstallResults packs;  // what each installation tries, each reported
    std::atomic<int> start_installs{0}, asked_installs{0};  // installations, by what started them
    std::atomic<int> warm_ups{0};

private:
    std::shared_ptr<FakeScreen> _screen;
};

// "x" becomes "tr:x", each word "tr:<word>"; a detection names "de".
class FakeTranslator : public pipeline::SentenceTranslator {
public:
    CaptureResult process_sentence(const std::string& sentence, bool detect_language) override;

    std::atomic<TranslationFailure> failure{TranslationFailure::none};
    std::atomic<bool> detection_fails{false};
    std::atomic<int> calls{0}, detections{0};
    Gate* gate = nullptr;
};

class FakeDictionary : public engine::Dictionary {
public:
    tolvaro::SavedWords saved_words() override;
    SaveResult add_word(const NewWord& word) override;

    void set_saved(std::set<std::string> words);
    // What a save of `word` meets; unset: it lands.
    void answer(const std::string& word, SaveResult result);
    std::vector<std::string> added() const;
    Gate* list_gate = nullptr;
    Gate* save_gate = nullptr;

private:
    mutable std::mutex _mutex;
    std::set<std::string> _saved;
    std::map<std::string, SaveResult> _answers;
    std::vector<std::string> _added;
};

// The hot-key whose press is a call.
class HotkeyPad {
public:
    engine::EngineParts::StartHotkey factory();
    // Presses the combination, as the listener's thread would report it.
    void press();
    bool stopped() const { return *_stopped; }

private:
    std::shared_ptr<hotkey::GlobalHotkey::Callback> _on_press = std::make_shared<hotkey::GlobalHotkey::Callback>();
    std::shared_ptr<std::atomic<bool>> _stopped = std::make_shared<std::atomic<bool>>(false);
};

// The watcher whose sample is a call: `report` hands the controller a band.
class WatcherPad {
public:
    struct State;

    engine::EngineParts::StartWatcher factory();
    // The band showing `text`, as a sample that stood still reports it (the
    // capture of the band before is then gone); false when the watcher is off
    // or paused.
    bool report(const cv::Mat& band);
    bool running() const;
    // The newest reported band's capture still holds its ticket.
    bool capture_running() const;

private:
    std::shared_ptr<State> _state;
};

class FakePartsTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    std::string config_path() const;
    void write_config(const nlohmann::ordered_json& settings);
    nlohmann::json read_config() const;
    static nlohmann::ordered_json a_region();

    // The parts (settings from the user-data folder) and the controller over them.
    std::unique_ptr<engine::TolvaroApp> start_engine();
    bool wait_for_history(std::size_t count, int timeout_ms = 10000);
    QString status() const;

    std::string work_dir;
    std::shared_ptr<FakeScreen> screen = std::make_shared<FakeScreen>();
    std::shared_ptr<FakeGrabber> grabber;
    std::shared_ptr<FakeOcr> ocr = std::make_shared<FakeOcr>(screen);
    std::shared_ptr<FakeTranslator> translator = std::make_shared<FakeTranslator>();
    std::shared_ptr<FakeDictionary> dictionary = std::make_shared<FakeDictionary>();
    HotkeyPad hotkey;
    WatcherPad watcher;
    // The tray's dictionary entry: its calls counted, each answered so.
    std::shared_ptr<std::atomic<int>> dictionary_opens = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::atomic<role_launch::DictionaryOpen>> dictionary_answer =
        std::make_shared<std::atomic<role_launch::DictionaryOpen>>(role_launch::DictionaryOpen::opened);
    std::unique_ptr<LogCapture> logs;
    engine::EngineParts parts;
    std::unique_ptr<engine::TolvaroApp> app;
};

}  // namespace tolvaro::testing
