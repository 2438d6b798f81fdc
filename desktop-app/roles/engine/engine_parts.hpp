#pragma once

#include "common/types.hpp"
#include "hotkey/global_hotkey.hpp"
#include "ocr/language_packs.hpp"
#include "pipeline/capture_parts.hpp"
#include "startup/role_launch.hpp"
#include "watch/subtitle_watcher.hpp"

#include <opencv2/core.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tolvaro {
class ConfigManager;
class Translator;
}  // namespace tolvaro

// The parts the engine's controller is made of, each behind the calls the
// controller makes: the default factory gives the real ones, tests give fakes.
namespace tolvaro::engine {

// The subtitle region and the grab of it.
class RegionGrabber : public pipeline::Grabber {
public:
    virtual std::optional<CaptureRegion> region() const = 0;
    virtual void set_region(const CaptureRegion& region) = 0;
    // Width and height above 0.
    virtual bool has_valid_region() const = 0;
    // The virtual desktop now; nothing when the screen cannot be reached.
    virtual std::optional<CaptureRegion> desktop() const = 0;
};

// The OCR cascade: reading, and what the start-up asks of it.
class Ocr : public pipeline::TextReader {
public:
    virtual bool check_installed() = 0;
    virtual void warm_up() = 0;
    virtual ocr::InstallResults ensure_languages_installed(const ocr::ProgressFn& on_progress,
                                                           ocr::InstallTrigger trigger) = 0;
    // The first stage (PP-OCR) loaded.
    virtual bool has_primary_engine() const = 0;
};

// The user's cloud dictionary.
class Dictionary : public pipeline::SavedWords {
public:
    virtual SaveResult add_word(const NewWord& word) = 0;
};

// Watch mode's sampler, running from when it is made until it goes.
class Watcher {
public:
    virtual ~Watcher() = default;
    virtual void pause() = 0;
    virtual void resume() = 0;
    virtual bool paused() const = 0;
    // A reported subtitle's capture still holds its ticket.
    virtual bool capture_running() const = 0;
    virtual std::uint64_t samples() const = 0;
};

struct EngineParts {
    using StartHotkey = std::function<std::unique_ptr<hotkey::GlobalHotkey>(hotkey::GlobalHotkey::Callback on_press,
                                                                            std::string* error)>;
    using StartWatcher = std::function<std::unique_ptr<Watcher>(watch::SubtitleWatcher::RegionSource region,
                                                                watch::SubtitleWatcher::OnSubtitle on_subtitle)>;
    // The web app in the browser through the local server; run on a worker.
    using OpenDictionary = std::function<role_launch::DictionaryOpen()>;

    std::shared_ptr<ConfigManager> settings;
    std::shared_ptr<RegionGrabber> grabber;
    std::shared_ptr<Ocr> ocr;
    std::shared_ptr<pipeline::SentenceTranslator> translator;
    std::shared_ptr<Dictionary> dictionary;
    StartHotkey start_hotkey;
    StartWatcher start_watcher;
    OpenDictionary open_dictionary;
};

// The real parts, configured from the current user's settings.
EngineParts make_default_parts();

// The real parts' own forms, for a caller that swaps only some of them.
std::shared_ptr<RegionGrabber> make_screen_grabber(const ConfigManager& settings);
std::shared_ptr<Ocr> make_ocr(const ConfigManager& settings);
std::shared_ptr<Translator> make_translator(const ConfigManager& settings);
std::shared_ptr<pipeline::SentenceTranslator> make_online_translator(std::shared_ptr<Translator> translator);
std::shared_ptr<Dictionary> make_cloud_dictionary();
EngineParts::StartWatcher screen_watcher_factory();

}  // namespace tolvaro::engine
