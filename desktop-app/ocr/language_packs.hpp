#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tolvaro::ocr {

// Called after each pack: its code and whether it was installed.
using ProgressFn = std::function<void(const std::string& lang_code, bool ok)>;
// Codes in the order they were handled, each with its outcome.
using InstallResults = std::vector<std::pair<std::string, bool>>;

// Finds which configured OCR languages lack their "<code>.traineddata" and
// downloads them from the tessdata_fast repository, into Tesseract's own data
// folder when it is writable, else into a folder of the user's own.
class LanguagePackManager {
public:
    static constexpr const char* DEFAULT_BASE_URL = "https://github.com";
    static constexpr const char* REPO_PATH = "/tesseract-ocr/tessdata_fast/raw/main";
    static constexpr const char* USER_AGENT = "Tolvaro-OCR/1.0";
    static constexpr const char* WRITE_PROBE_NAME = ".tolvaro_write_test";
    static constexpr long CHUNK_SIZE = 262144;
    // The largest packs are some tens of MiB; they stream to disk, never to memory.
    static constexpr std::size_t MAX_PACK_BYTES = 64 * 1024 * 1024;
    static constexpr double DEFAULT_TIMEOUT_SECONDS = 60.0;

    // `tesseract_cmd`: the program the OCR engine runs, when it has one.
    // `fallback_dir`: by default <user data>/tessdata. `system_dir` replaces
    // the folder otherwise found from the program (tests, deployments).
    explicit LanguagePackManager(std::optional<std::string> tesseract_cmd = std::nullopt,
                                 std::optional<std::filesystem::path> fallback_dir = std::nullopt,
                                 std::optional<std::optional<std::filesystem::path>> system_dir = std::nullopt);
    virtual ~LanguagePackManager() = default;

    const std::filesystem::path& fallback_dir() const { return _fallback_dir; }
    // Found on first use, off the UI thread: it may ask the program. Callers
    // on other threads wait for that first lookup instead of repeating it.
    const std::optional<std::filesystem::path>& system_dir() const;
    bool using_fallback() const;

    std::filesystem::path active_dir() const;
    bool is_installed(const std::string& lang_code) const { return is_installed(lang_code, active_dir()); }
    static bool is_installed(const std::string& lang_code, const std::filesystem::path& directory);
    std::vector<std::string> missing_languages(const std::vector<std::string>& lang_codes) const;

    bool download(const std::string& lang_code, const std::filesystem::path& directory,
                  double timeout = DEFAULT_TIMEOUT_SECONDS) const;

    // Blocking; run it on a background worker. Readers on other threads see
    // the folder it chose only once it returns, with every pack in place.
    InstallResults ensure_languages(const std::vector<std::string>& lang_codes, const ProgressFn& on_progress = {});

    std::optional<std::filesystem::path> tessdata_dir_override() const;

    // Only codes of lower-case letters and underscores may become part of a
    // URL or a file name.
    static bool is_valid_code(const std::string& lang_code);

    // The download URL of a pack, from the deployment setting
    // TOLVARO_TESSDATA_URL (the repository host).
    static std::string pack_url(const std::string& lang_code);

protected:
    virtual bool _can_write(const std::filesystem::path& directory) const;

private:
    bool _copy_from_system(const std::string& lang_code, const std::filesystem::path& directory) const;
    const std::optional<std::filesystem::path>& _system_dir_locked() const;

    std::filesystem::path _fallback_dir;
    std::optional<std::string> _tesseract_cmd;
    // Capture workers read these while the pack worker runs ensure_languages.
    mutable std::mutex _mutex;
    mutable std::optional<std::filesystem::path> _system_dir;  // set once, then only read
    mutable bool _system_dir_known = false;
    bool _using_fallback = false;
};

// The data folder that the installed Tesseract reads by default (platform
// layer): beside the program on Windows, as the program reports it elsewhere.
std::optional<std::filesystem::path> find_system_tessdata_dir(const std::string& tesseract_cmd);

}  // namespace tolvaro::ocr
