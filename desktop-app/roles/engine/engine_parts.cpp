/*
 * Builds the parts the engine runs on. Small adapters put the screen grabber, OCR, translator,
 * dictionary and subtitle watcher behind the interfaces their callers use, mostly by passing calls
 * straight on. The makers read the user's settings while they run and hand the values to the
 * constructors. make_default_parts ties it together: it gets the settings first, builds what needs
 * them, and stores the hot-key, watcher and dictionary window as functions to call later.
 */
#include "roles/engine/engine_parts.hpp"

#include "capture/screen_capture.hpp"
#include "dictionary/dictionary_bridge.hpp"
#include "ocr/ocr_engine.hpp"
#include "startup/config_manager.hpp"
#include "vocabulary/lookup_cache.hpp"
#include "vocabulary/translator.hpp"

#include <algorithm>

namespace tolvaro::engine {
namespace {

// A string setting, or `fallback` when the key is absent or not a string.
std::string string_setting(const ConfigManager& config, const char* key, const std::string& fallback) {
    auto value = config.get(key);
    // The type test comes first because get<std::string>() throws on any other JSON type. An empty
    // string is still a string, so it is returned as it is and does not give the fallback.
    return value.is_string() ? value.get<std::string>() : fallback;
}

// Days a looked-up word counts: a number is cut to whole days (0 or less:
// off); anything else gives the default.
int lookup_cache_days(const ConfigManager& config) {
    auto value = config.get("lookup_cache_days");
    if (!value.is_number()) return DEFAULT_LOOKUP_CACHE_DAYS;
    const double days = value.get<double>();
    // The cap comes before the cast, as converting a double beyond int's range is undefined: 1e12
    // gives 100000. The cast drops the fraction, so 2.9 gives 2, and 0.5 gives 0, which is off as
    // well.
    return days <= 0 ? 0 : static_cast<int>(std::min(days, 100000.0));
}

// One ScreenCapture holds the region for the grabs, the queries and set_region, so they all work
// on the same state.
class ScreenGrabber final : public RegionGrabber {
public:
    explicit ScreenGrabber(std::optional<nlohmann::ordered_json> region) : _screen(std::move(region)) {}

    cv::Mat grab(capture::GrabFailure* failure) const override { return _screen.capture(failure); }
    std::optional<CaptureRegion> region() const override { return _screen.region(); }
    void set_region(const CaptureRegion& region) override { _screen.set_region(region); }
    bool has_valid_region() const override { return _screen.has_valid_region(); }
    std::optional<CaptureRegion> desktop() const override { return capture::ScreenCapture::desktop(); }

private:
    capture::ScreenCapture _screen;
};

class OcrCascade final : public Ocr {
public:
    OcrCascade(const std::string& tesseract_path, const std::string& languages) : _engine(tesseract_path, languages) {}

    std::string read_text(const cv::Mat& image) override {
        // Here the thresholded variants come from the image itself, as no isolated letters are
        // given.
        return _engine.extract_text(image, &capture::ScreenCapture::preprocess_image);
    }
    // PP-OCR reads `image`; Tesseract's thresholded variants are made from
    // the isolated letters, which footage no longer breaks up.
    pipeline::Reading read(const cv::Mat& image, const Isolated& isolated) override {
        // The callback ignores the image it is handed and prepares isolated() in its place, so the
        // isolating is done only if the engine calls back. It holds `isolated` by reference, which
        // is good only until read returns; the engine must not keep the callback beyond this call.
        return {_engine.extract_text(image,
                                     [&isolated](const cv::Mat&) {
                                         return capture::ScreenCapture::preprocess_image(isolated());
                                     }),
                std::nullopt};
    }
    bool check_installed() override { return _engine.check_installed(); }
    void warm_up() override { _engine.warm_up(); }
    ocr::InstallResults ensure_languages_installed(const ocr::ProgressFn& on_progress,
                                                   ocr::InstallTrigger trigger) override {
        return _engine.ensure_languages_installed(on_progress, trigger);
    }
    bool has_primary_engine() const override { return _engine.has_primary_engine(); }

private:
    ocr::OCREngine _engine;
};

// Lets a Translator serve where the capture pipeline wants a SentenceTranslator. Ownership is
// shared, so whoever made the Translator may go on using it.
class OnlineTranslator final : public pipeline::SentenceTranslator {
public:
    explicit OnlineTranslator(std::shared_ptr<Translator> translator) : _translator(std::move(translator)) {}
    CaptureResult process_sentence(const std::string& sentence, bool detect_language) override {
        return _translator->process_sentence(sentence, detect_language);
    }

private:
    std::shared_ptr<Translator> _translator;
};

class CloudDictionary final : public Dictionary {
public:
    tolvaro::SavedWords saved_words() override { return _bridge.load_words(); }
    SaveResult add_word(const NewWord& word) override { return _bridge.add_word(word); }

private:
    DictionaryBridge _bridge;
};

// The watcher is a member, so it is built with this object, from the two callbacks, and destroyed
// with it.
class ScreenWatcher final : public Watcher {
public:
    ScreenWatcher(watch::SubtitleWatcher::RegionSource region, watch::SubtitleWatcher::OnSubtitle on_subtitle)
        : _watcher(std::move(region), std::move(on_subtitle)) {}
    void pause() override { _watcher.pause(); }
    void resume() override { _watcher.resume(); }
    bool paused() const override { return _watcher.paused(); }
    bool capture_running() const override { return _watcher.capture_running(); }
    std::uint64_t samples() const override { return _watcher.samples(); }

private:
    watch::SubtitleWatcher _watcher;
};

}  // namespace

std::shared_ptr<RegionGrabber> make_screen_grabber(const ConfigManager& settings) {
    auto region = settings.get("capture_region");
    // A null setting means no region was chosen. Any other value is handed on unchecked, whatever
    // its shape; callers ask has_valid_region before they rely on it.
    return std::make_shared<ScreenGrabber>(region.is_null() ? std::nullopt
                                                            : std::optional<nlohmann::ordered_json>(region));
}

std::shared_ptr<Ocr> make_ocr(const ConfigManager& settings) {
    // The languages are Tesseract codes joined by "+", the form its own language option takes.
    return std::make_shared<OcrCascade>(string_setting(settings, "tesseract_path", "auto-detect"),
                                        string_setting(settings, "ocr_languages", "eng+deu+spa+fra"));
}

std::shared_ptr<Translator> make_translator(const ConfigManager& settings) {
    TranslatorOptions options;
    // The number of days is read once, here: a later change of the setting does not reach a
    // translator already made.
    options.lookup_cache = LookupCache::in_user_data(lookup_cache_days(settings));
    return std::make_shared<Translator>(string_setting(settings, "target_language", "tr"), std::move(options));
}

std::shared_ptr<pipeline::SentenceTranslator> make_online_translator(std::shared_ptr<Translator> translator) {
    return std::make_shared<OnlineTranslator>(std::move(translator));
}

std::shared_ptr<Dictionary> make_cloud_dictionary() { return std::make_shared<CloudDictionary>(); }

EngineParts::StartWatcher screen_watcher_factory() {
    // Nothing is watched until the returned function is called; each call makes a new watcher that
    // the caller owns. The lambda captures nothing, so it may outlive everything here.
    return [](watch::SubtitleWatcher::RegionSource region, watch::SubtitleWatcher::OnSubtitle on_subtitle) {
        return std::make_unique<ScreenWatcher>(std::move(region), std::move(on_subtitle));
    };
}

EngineParts make_default_parts() {
    EngineParts parts;
    // Must come before the makers below, which dereference it.
    parts.settings = ConfigManager::for_current_user();
    parts.grabber = make_screen_grabber(*parts.settings);
    parts.ocr = make_ocr(*parts.settings);
    parts.translator = make_online_translator(make_translator(*parts.settings));
    parts.dictionary = make_cloud_dictionary();
    // Only the function's address is stored; no hot-key is registered here.
    parts.start_hotkey = &hotkey::GlobalHotkey::start;
    parts.start_watcher = screen_watcher_factory();
    parts.open_dictionary = [] { return role_launch::open_dictionary(); };
    return parts;
}

}  // namespace tolvaro::engine
