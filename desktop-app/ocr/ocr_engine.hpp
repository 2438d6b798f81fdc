#pragma once

#include "ocr/language_packs.hpp"
#include "ocr/platform_ocr.hpp"
#include "ocr/primary_ocr.hpp"
#include "ocr/tesseract_runner.hpp"

#include <opencv2/core.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace tolvaro::ocr {

// Replaceable parts, for tests and tools. Anything left empty is the real
// thing.
struct OcrBackends {
    std::function<std::unique_ptr<PrimaryOcr>(std::string* error)> create_primary;
    std::shared_ptr<const TesseractRunner> tesseract;
    std::function<std::unique_ptr<PlatformOcr>()> load_platform_ocr;
    std::function<std::unique_ptr<LanguagePackManager>(std::optional<std::string> tesseract_cmd)> create_pack_manager;
    // Passes after the first run as concurrent processes (measured faster on
    // two cores and more); off runs them one after the other.
    bool run_tesseract_passes_concurrently = true;
};

// Turns one captured BGR image into one line of text through a cascade:
// PP-OCR (only for languages it serves), Tesseract over thresholded variants,
// then the platform OCR.
class OCREngine {
public:
    using PreprocessFn = std::function<std::vector<cv::Mat>(const cv::Mat&)>;

    using Backends = OcrBackends;

    static inline const std::set<std::string> PPOCR_SUPPORTED_LANGS = {"eng", "chi_sim"};
    static constexpr const char* DEFAULT_CONFIG = "--oem 3 --psm 6";

    explicit OCREngine(const std::string& tesseract_path = "auto-detect", const std::string& languages = "eng",
                       Backends backends = {});
    ~OCREngine();
    OCREngine(const OCREngine&) = delete;
    OCREngine& operator=(const OCREngine&) = delete;

    // "" when nothing was read; never throws. `preprocess_fn` is called only
    // when the Tesseract stage is reached.
    std::string extract_text(const cv::Mat& raw_image, const PreprocessFn& preprocess_fn = {});

    // Exactly the cascade's Tesseract stage: the best-scoring candidate's text.
    std::string extract_with_tesseract(const cv::Mat& raw_bgr, const PreprocessFn& preprocess_fn = {});

    bool check_installed();

    // One PP-OCR pass over a drawn line, off the UI thread after start-up, so
    // the first capture does not pay for the runtime's first-run allocations.
    void warm_up();

    // Installs missing packs of the configured languages; blocking. Then
    // Tesseract reads the folder holding them and only the languages it has.
    InstallResults ensure_languages_installed(const ProgressFn& on_progress = {},
                                              InstallTrigger trigger = InstallTrigger::start);

    bool tesseract_available() const { return _tesseract_available; }
    const std::string& tesseract_cmd() const { return _tesseract_cmd; }
    std::string lang() const;
    std::string custom_config() const;
    LanguagePackManager* pack_manager() const { return _pack_manager.get(); }
    bool has_primary_engine() const { return _ppocr_engine != nullptr; }

    // Pieces of the cascade that are pure text rules.
    static std::optional<std::string> extract_missing_lang(const std::string& message);
    static std::string clean_text(const std::string& text);
    // `config` with any earlier --tessdata-dir "<dir>" replaced by one for `dir`.
    static std::string with_tessdata_dir(const std::string& config, const std::string& dir);
    // (text, score) of one word table: mean confidence x min(words, 5).
    static std::pair<std::string, double> score_words(const std::vector<TesseractWord>& words);

private:
    void _setup_tesseract(const std::string& path_config);
    void _setup_ppocr();
    PlatformOcr* _get_platform_ocr();
    bool _ppocr_supports_current_lang() const;
    std::string _extract_with_ppocr(const cv::Mat& raw_image);
    // `language_failed`: set when Tesseract itself reported the failure.
    std::pair<std::string, double> _ocr_with_confidence(const cv::Mat& image, bool* language_failed = nullptr);
    // `pass_lang`: the language string the failing pass ran with.
    void _handle_missing_language(const std::string& error, const std::optional<std::string>& pass_lang = std::nullopt);
    std::string _extract_with_platform_ocr(const cv::Mat& raw_image);
    std::vector<cv::Mat> _candidates(const cv::Mat& raw_image, const PreprocessFn& preprocess_fn) const;

    Backends _backends;
    mutable std::mutex _mutex;  // guards _lang, _unavailable_langs, _custom_config, the platform OCR load
    std::mutex _platform_call_mutex;

    bool _tesseract_available = false;
    std::string _tesseract_cmd;
    std::string _custom_config;
    std::string _lang;
    std::string _configured_lang;  // as the settings gave it, never narrowed
    std::set<std::string> _unavailable_langs;
    std::unique_ptr<LanguagePackManager> _pack_manager;
    std::unique_ptr<PrimaryOcr> _ppocr_engine;
    std::unique_ptr<PlatformOcr> _platform_ocr;
    bool _platform_ocr_load_tried = false;
};

}  // namespace tolvaro::ocr
