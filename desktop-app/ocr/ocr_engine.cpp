/*
 * Reads text from an image by trying recognisers in a fixed order until one gives non-empty text,
 * so a failed stage looks like one that found nothing. The constructor finds Tesseract and starts
 * PP-OCR; the platform OCR loads later, when a call first needs it. `_lang` and `_custom_config`
 * are shared state under `_mutex`: a Tesseract pass copies both before it runs, a pass that fails
 * on a language narrows `_lang` for later passes, and a language install rebuilds both from the
 * configured list. Concurrent passes can therefore run with an outdated language string, which the
 * retry loop and the missing-language handler allow for.
 */
#include "ocr/ocr_engine.hpp"

#include "common/languages.hpp"
#include "common/logging.hpp"
#include "common/utf8_path.hpp"
#include "startup/runtime_paths.hpp"

#include <opencv2/imgproc.hpp>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <regex>

namespace tolvaro::ocr {

namespace {

const logging::Logger LOG("ocr_engine");

constexpr const char* WHITESPACE = " \t\n\r\f\v";

// Whitespace-only input has no first non-blank character and gives "", which callers use as the
// test for a blank word or line.
std::string trim(const std::string& s) {
    auto begin = s.find_first_not_of(WHITESPACE);
    if (begin == std::string::npos) return "";
    auto end = s.find_last_not_of(WHITESPACE);
    return s.substr(begin, end - begin + 1);
}

// Keeps empty parts: "eng++tur" gives "eng", "", "tur", and "" gives one empty part. Callers that
// need real codes filter them out.
std::vector<std::string> split_plus(const std::string& lang) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        auto plus = lang.find('+', start);
        parts.push_back(lang.substr(start, plus == std::string::npos ? std::string::npos : plus - start));
        if (plus == std::string::npos) break;
        start = plus + 1;
    }
    return parts;
}

std::vector<std::string> non_empty_codes(const std::string& lang) {
    std::vector<std::string> codes;
    for (auto& c : split_plus(lang))
        if (!c.empty()) codes.push_back(std::move(c));
    return codes;
}

bool contains(const std::vector<std::string>& list, const std::string& value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

// The whole trimmed text must be a number: "91.5" gives 91.5, while "91x" stops strtod before the
// end and gives nothing, as does a blank field.
std::optional<double> parse_confidence(const std::string& text) {
    auto t = trim(text);
    if (t.empty()) return std::nullopt;
    char* end = nullptr;
    double value = std::strtod(t.c_str(), &end);
    if (end != t.c_str() + t.size()) return std::nullopt;
    return value;
}

}  // namespace

// The order matters: the runner must exist before `_setup_tesseract`, which may ask it for a
// version, and the pack manager needs the command that this search settles.
OCREngine::OCREngine(const std::string& tesseract_path, const std::string& languages, Backends backends)
    : _backends(std::move(backends)) {
    if (!_backends.tesseract) _backends.tesseract = std::make_shared<TesseractRunner>();
    _tesseract_available = false;
    _setup_tesseract(tesseract_path);
    _custom_config = DEFAULT_CONFIG;
    _lang = languages.empty() ? "eng" : languages;
    _configured_lang = _lang;
    _unavailable_langs.clear();
    std::optional<std::string> cmd;
    // Stays empty when Tesseract was not found, although `_tesseract_cmd` then still holds the
    // bare program name.
    if (_tesseract_available) cmd = _tesseract_cmd;
    _pack_manager = _backends.create_pack_manager ? _backends.create_pack_manager(cmd)
                                                  : std::make_unique<LanguagePackManager>(cmd);
    _setup_ppocr();
    // The platform OCR is loaded on first need: loading its bindings before
    // the ONNX runtime makes that runtime fail to load in the same process.
    _platform_ocr = nullptr;
    _platform_ocr_load_tried = false;
}

OCREngine::~OCREngine() = default;

void OCREngine::_setup_tesseract(const std::string& path_config) {
    std::error_code ec;
    // A configured path that is not a file is no error; the search below runs as if "auto-detect"
    // had been given. The `error_code` overload keeps an unreadable path from throwing out of the
    // constructor.
    if (path_config != "auto-detect" && std::filesystem::is_regular_file(path_config, ec)) {
        _tesseract_cmd = path_config;
        _tesseract_available = true;
        return;
    }
    std::vector<std::string> candidates = {R"(C:\Program Files\Tesseract-OCR\tesseract.exe)",
                                           R"(C:\Program Files (x86)\Tesseract-OCR\tesseract.exe)"};
    if (const char* local = std::getenv("LOCALAPPDATA"); local && *local)
        candidates.push_back(std::string(local) + R"(\Programs\Tesseract-OCR\tesseract.exe)");
    for (const auto& candidate : candidates) {
        if (std::filesystem::is_regular_file(candidate, ec)) {
            _tesseract_cmd = candidate;
            _tesseract_available = true;
            LOG.info("Auto-detected Tesseract at: " + candidate);
            return;
        }
    }
    // The bare name leaves the lookup to the search path, so there is no file to test and only
    // running the program shows whether it is there.
    _tesseract_cmd = "tesseract";
    if (_backends.tesseract->version_ok(_tesseract_cmd)) {
        _tesseract_available = true;
        LOG.info("Found Tesseract in system PATH");
    } else {
        _tesseract_available = false;
        LOG.info("Tesseract not found; the platform OCR, where the build has one, is the fallback");
    }
}

void OCREngine::_setup_ppocr() {
    std::string error;
    // A null result and an exception end the same way: no primary engine, a logged reason, and a
    // cascade that starts at Tesseract.
    try {
        _ppocr_engine = _backends.create_primary ? _backends.create_primary(&error)
                                                 : create_ppocr(runtime_paths::app_root(), &error);
    } catch (const std::exception& e) {
        _ppocr_engine = nullptr;
        error = e.what();
    }
    if (_ppocr_engine)
        LOG.info("Primary OCR engine (PP-OCR) started");
    else
        LOG.warning("Primary OCR engine (PP-OCR) failed to start; falling back to Tesseract and Windows OCR: " +
                     error);
}

PlatformOcr* OCREngine::_get_platform_ocr() {
    // Held during the load itself, so that two threads arriving together cannot both load the
    // bindings. The returned pointer stays valid for the engine's lifetime because a loaded object
    // is never replaced.
    std::lock_guard lock(_mutex);
    if (!_platform_ocr_load_tried) {
        // Set before the attempt, so a failed load is remembered and not repeated for every image.
        _platform_ocr_load_tried = true;
        try {
            _platform_ocr = _backends.load_platform_ocr ? _backends.load_platform_ocr() : PlatformOcr::load();
        } catch (const std::exception&) {
            _platform_ocr = nullptr;
        }
    }
    return _platform_ocr.get();
}

std::string OCREngine::lang() const {
    std::lock_guard lock(_mutex);
    return _lang;
}

std::string OCREngine::custom_config() const {
    std::lock_guard lock(_mutex);
    return _custom_config;
}

// The platform OCR is asked last because asking loads it; with either other engine present, this
// check leaves it unloaded.
bool OCREngine::check_installed() {
    if (_ppocr_engine) return true;
    if (_tesseract_available) return true;
    return _get_platform_ocr() != nullptr;
}

void OCREngine::warm_up() {
    if (!_ppocr_engine) return;
    // A line across the whole strip, as subtitles run, so that detection and
    // recognition both make their first-run allocations here.
    const std::string line = "Warm up the reader with one long subtitle line";
    cv::Mat strip(90, 640, CV_8UC3, cv::Scalar(28, 24, 24));
    int baseline = 0;
    // The text is measured at scale 1.0 and scaled to 620 pixels wide. Drawn from x = 10, it
    // leaves 10 pixels free at each end of the 640-pixel strip.
    const double scale = 620.0 / cv::getTextSize(line, cv::FONT_HERSHEY_SIMPLEX, 1.0, 2, &baseline).width;
    cv::putText(strip, line, {10, 58}, cv::FONT_HERSHEY_SIMPLEX, scale, cv::Scalar(255, 255, 255), 2, cv::LINE_AA);
    try {
        _ppocr_engine->read_lines(strip);
    } catch (const std::exception& e) {
        LOG.warning(std::string("PP-OCR warm-up failed: ") + e.what());
    }
}

// Every code must be supported: "eng+chi_sim" passes, "eng+tur" does not. The test uses the
// current `_lang`, not the configured one, so once a missing "tur" has been replaced by "eng", the
// next image can go to PP-OCR.
bool OCREngine::_ppocr_supports_current_lang() const {
    for (const auto& code : non_empty_codes(lang()))
        if (!PPOCR_SUPPORTED_LANGS.count(code)) return false;
    return true;
}

std::string OCREngine::extract_text(const cv::Mat& raw_image, const PreprocessFn& preprocess_fn) {
    if (raw_image.empty()) return "";
    try {
        if (_ppocr_engine && _ppocr_supports_current_lang()) {
            auto text = _extract_with_ppocr(raw_image);
            if (!text.empty()) return text;
        }
        if (_tesseract_available) {
            auto text = extract_with_tesseract(raw_image, preprocess_fn);
            if (!text.empty()) return text;
        }
        // The last stage's answer is returned even when empty. The call also performs the load
        // that `_extract_with_platform_ocr` relies on, since that method uses `_platform_ocr`
        // without a null check.
        if (_get_platform_ocr()) return _extract_with_platform_ocr(raw_image);
    } catch (const std::exception& e) {
        // The stages catch their own failures; this only guards the variant
        // function and allocation failures.
        LOG.error(std::string("OCR failed: ") + e.what());
    }
    return "";
}

std::string OCREngine::_extract_with_ppocr(const cv::Mat& raw_image) {
    try {
        // A fresh Mat: converting into one that shares the caller's pixels
        // would rewrite the caller's image.
        cv::Mat input;
        if (raw_image.channels() == 3)
            cv::cvtColor(raw_image, input, cv::COLOR_BGR2RGB);
        else
            input = raw_image;
        auto lines = _ppocr_engine->read_lines(input);
        if (lines.empty()) return "";
        std::string joined;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (i) joined += ' ';
            joined += lines[i];
        }
        return clean_text(joined);
    } catch (const std::exception& e) {
        LOG.warning(std::string("PP-OCR failed, falling back to Tesseract: ") + e.what());
        return "";
    }
}

// Empty variants are dropped. When the function yields nothing usable the list is empty, and the
// Tesseract stage then returns "" without running a pass.
std::vector<cv::Mat> OCREngine::_candidates(const cv::Mat& raw_image, const PreprocessFn& preprocess_fn) const {
    std::vector<cv::Mat> candidates;
    if (preprocess_fn) {
        for (auto& image : preprocess_fn(raw_image))
            if (!image.empty()) candidates.push_back(std::move(image));
    } else {
        candidates.push_back(raw_image);
    }
    return candidates;
}

std::string OCREngine::extract_with_tesseract(const cv::Mat& raw_bgr, const PreprocessFn& preprocess_fn) {
    if (!_tesseract_available || raw_bgr.empty()) return "";
    auto candidates = _candidates(raw_bgr, preprocess_fn);
    // -1.0 marks a pass without usable words. Real scores start at 0, so the two cannot be
    // confused.
    std::vector<std::pair<std::string, double>> results(candidates.size(), {"", -1.0});
    if (_backends.run_tesseract_passes_concurrently && candidates.size() > 1) {
        // The first pass runs alone so that a missing language is usually
        // dropped before the others start with it.
        results[0] = _ocr_with_confidence(candidates[0]);
        std::vector<std::size_t> pending;
        for (std::size_t i = 1; i < candidates.size(); ++i) pending.push_back(i);
        while (!pending.empty()) {
            // Taken before the passes start; comparing it afterwards shows whether any of them
            // changed the language.
            const std::string lang_before = lang();
            std::vector<std::future<std::pair<std::string, double>>> running;
            // `char` rather than `bool`: `vector<bool>` packs its elements into shared bits, so
            // threads writing neighbouring entries would race.
            std::vector<char> language_failed(pending.size(), 0);
            for (std::size_t k = 0; k < pending.size(); ++k)
                running.push_back(std::async(std::launch::async, [this, &candidates, &pending, &language_failed, k] {
                    bool failed = false;
                    auto result = _ocr_with_confidence(candidates[pending[k]], &failed);
                    language_failed[k] = failed;
                    return result;
                }));
            std::vector<std::size_t> retry;
            for (std::size_t k = 0; k < pending.size(); ++k) {
                // `get` waits for each pass, so all of them have finished with `pending` and
                // `language_failed` before either is replaced. With "eng+tur" and three pending
                // passes that all fail on "tur", the first failure leaves "eng" and all three run
                // again with it.
                results[pending[k]] = running[k].get();
                if (language_failed[k]) retry.push_back(pending[k]);
            }
            // Passes that ran with a language dropped meanwhile get another
            // turn; `lang` only shrinks, so this ends.
            if (lang() == lang_before) break;
            pending = std::move(retry);
        }
    } else {
        for (std::size_t i = 0; i < candidates.size(); ++i) results[i] = _ocr_with_confidence(candidates[i]);
    }
    std::string best_text;
    // Starting at the failure score and requiring more means a failed pass never wins, while text
    // scored 0 still can. If all passes fail, the result is "".
    double best_score = -1.0;
    for (auto& [text, score] : results) {
        // Strictly greater: on equal scores the earlier candidate stays.
        if (score > best_score) {
            best_score = score;
            best_text = std::move(text);
        }
    }
    return best_text;
}

std::pair<std::string, double> OCREngine::score_words(const std::vector<TesseractWord>& words) {
    std::string text;
    double sum = 0;
    std::size_t kept = 0;
    for (const auto& word : words) {
        auto t = trim(word.text);
        double conf = parse_confidence(word.conf).value_or(-1.0);
        // Written as a negation so that NaN is dropped too, since every comparison with it is
        // false. Blank words and unreadable confidences, which became -1, also go and do not lower
        // the mean.
        if (t.empty() || !(conf >= 0)) continue;
        if (kept) text += ' ';
        text += t;
        sum += conf;
        ++kept;
    }
    if (!kept) return {"", -1.0};
    // Confident and long enough wins; beyond five words length earns nothing.
    double mean = sum / static_cast<double>(kept);
    return {clean_text(text), mean * static_cast<double>(std::min<std::size_t>(kept, 5))};
}

std::pair<std::string, double> OCREngine::_ocr_with_confidence(const cv::Mat& image, bool* language_failed) {
    std::string pass_lang, config;
    {
        // Language and options are copied together and the lock is released before Tesseract runs.
        // Holding it longer would make concurrent passes wait for each other and would deadlock in
        // `_handle_missing_language`, which takes the same lock.
        std::lock_guard lock(_mutex);
        pass_lang = _lang;
        config = _custom_config;
    }
    TesseractPass pass;
    try {
        pass = _backends.tesseract->run(image, _tesseract_cmd, pass_lang, config);
    } catch (const std::exception& e) {
        pass.status = TesseractPass::Status::other_error;
        pass.message = e.what();
    }
    // Only an error reported by Tesseract itself may narrow the language. Other failures,
    // including an exception from the runner, leave `_lang` alone and are not marked for a retry.
    if (pass.status == TesseractPass::Status::tesseract_error) {
        if (language_failed) *language_failed = true;
        _handle_missing_language(pass.message, pass_lang);
        return {"", -1.0};
    }
    if (pass.status != TesseractPass::Status::ok) {
        LOG.warning("OCR confidence pass failed: " + pass.message);
        return {"", -1.0};
    }
    return score_words(pass.words);
}

// Takes `_mutex`, which is not recursive, so the caller must not hold it, and the body reads
// `_lang` directly instead of calling `lang()`.
void OCREngine::_handle_missing_language(const std::string& error, const std::optional<std::string>& pass_lang) {
    std::lock_guard lock(_mutex);
    const std::string& message = error;
    auto culprit = extract_missing_lang(message);
    auto codes = split_plus(_lang);
    std::string new_lang, log_key;
    // The named language is known and still in use, so only it is removed: "eng+tur+deu" without
    // "tur" becomes "eng+deu". Removing the sole language leaves "eng".
    if (culprit && contains(codes, *culprit)) {
        for (const auto& c : codes) {
            if (c == *culprit || c.empty()) continue;
            if (!new_lang.empty()) new_lang += '+';
            new_lang += c;
        }
        if (new_lang.empty()) new_lang = "eng";
        log_key = *culprit;
    } else {
        // An overlapping pass already changed the language string this pass
        // ran with: its failure is handled, and repeating the fallback would
        // also drop the languages that work.
        if (pass_lang && *pass_lang != _lang) return;
        culprit = _lang;
        new_lang = "eng";
        log_key = _lang;
    }
    // Each key is logged once, so a pack that stays missing does not repeat the warning for every
    // image.
    if (!_unavailable_langs.count(log_key)) {
        LOG.warning("OCR dil paketi yüklenemedi (" + *culprit + "): " + message + ". '" + new_lang +
                     "' ile devam ediliyor. Eksik dil paketini Tesseract kurulumuna eklemen gerekebilir.");
        _unavailable_langs.insert(log_key);
    }
    _lang = new_lang;
}

// The explicit loading message is tried first, then a data file name. In
// "/tessdata/tur.traineddata" the slash is outside the character class, so just "tur" is captured.
// Without a match the caller falls back to "eng" as a whole.
std::optional<std::string> OCREngine::extract_missing_lang(const std::string& message) {
    static const std::regex failed_loading(R"([Ff]ailed loading language '?(\w+)'?)");
    static const std::regex data_file(R"(([a-z_]+)\.traineddata)");
    std::smatch match;
    if (std::regex_search(message, match, failed_loading)) return match[1].str();
    if (std::regex_search(message, match, data_file)) return match[1].str();
    return std::nullopt;
}

std::string OCREngine::clean_text(const std::string& text) {
    std::string out;
    std::size_t start = 0;
    // `<=` allows one more round after a trailing newline, where `substr` at the very end is valid
    // and gives an empty piece that is skipped. "  Hello \n\n world " becomes "Hello world";
    // spacing inside a line is kept.
    while (start <= text.size()) {
        auto newline = text.find('\n', start);
        auto piece = trim(text.substr(start, newline == std::string::npos ? std::string::npos : newline - start));
        if (!piece.empty()) {
            if (!out.empty()) out += ' ';
            out += piece;
        }
        if (newline == std::string::npos) break;
        start = newline + 1;
    }
    return out;
}

std::string OCREngine::_extract_with_platform_ocr(const cv::Mat& raw_image) {
    try {
        std::string first;
        {
            std::lock_guard lock(_mutex);
            // This recogniser takes one language, so the first code decides: "tur+eng" gives
            // "tur". Without a '+', `find` returns `npos` and the whole string is used.
            first = _lang.substr(0, _lang.find('+'));
        }
        const std::string tag = languages::platform_tag_of(first).value_or("en");
        cv::Mat rgb;
        if (raw_image.channels() == 3)
            cv::cvtColor(raw_image, rgb, cv::COLOR_BGR2RGB);
        else if (raw_image.channels() == 4)
            cv::cvtColor(raw_image, rgb, cv::COLOR_BGRA2RGB);
        else
            rgb = raw_image;
        PlatformOcrResult result;
        {
            // Whether the platform recogniser may be called from two threads
            // at once is not documented: serialise it.
            std::lock_guard lock(_platform_call_mutex);
            result = _platform_ocr->recognize(rgb, tag);
        }
        if (!result.ok) {
            LOG.error("Windows Native OCR Error: " + result.error);
            return "";
        }
        return result.text ? clean_text(*result.text) : "";
    } catch (const std::exception& e) {
        LOG.error(std::string("Windows Native OCR Error: ") + e.what());
        return "";
    }
}

namespace {

// Removes the option together with the blanks after it, so repeated installs do not pile up
// folders. The folder must be in double quotes to match, which is how `with_tessdata_dir` writes
// it.
std::string without_tessdata_dir(const std::string& config) {
    static const std::regex earlier(R"re(--tessdata-dir\s+"[^"]*"\s*)re");
    return trim(std::regex_replace(config, earlier, ""));
}

}  // namespace

std::string OCREngine::with_tessdata_dir(const std::string& config, const std::string& dir) {
    std::string rest = without_tessdata_dir(config);
    std::string option = "--tessdata-dir \"" + dir + "\"";
    return rest.empty() ? option : rest + " " + option;
}

InstallResults OCREngine::ensure_languages_installed(const ProgressFn& on_progress, InstallTrigger trigger) {
    if (!_tesseract_available || !_pack_manager) return {};
    // The setting's list, not what failed passes narrowed `_lang` to: a
    // retry brings a dropped language back once its pack is in place.
    const std::vector<std::string> configured = non_empty_codes(_configured_lang);
    // Blocks while packs install, so it runs without `_mutex`; image reading can go on with the
    // old settings meanwhile.
    auto results = _pack_manager->ensure_languages(configured, on_progress, trigger);
    const auto override_dir = _pack_manager->tessdata_dir_override();
    std::string readable;
    if (const auto dir = _pack_manager->read_dir()) {
        // Keeps the configured order: with "eng+tur+deu" configured and "tur" absent from the
        // folder, the result is "eng+deu".
        for (const auto& code : configured)
            if (LanguagePackManager::is_installed(code, *dir)) readable += (readable.empty() ? "" : "+") + code;
    }
    // Options and language change under one lock, so a pass copies either the old pair or the new
    // one, never the new folder with the old languages.
    std::lock_guard lock(_mutex);
    _custom_config = override_dir ? with_tessdata_dir(_custom_config, utf8_string(*override_dir))
                                  : without_tessdata_dir(_custom_config);
    // One missing pack fails a whole Tesseract pass: read only what is there.
    if (!readable.empty()) _lang = readable;
    return results;
}

}  // namespace tolvaro::ocr
