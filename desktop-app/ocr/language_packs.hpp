#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tolvaro::ocr {

// Why a pack could not be installed.
enum class PackFailure {
    none,
    network,       // no connection, a time-out, a transfer that broke off
    server,        // the host answered with an error status
    incomplete,    // fewer bytes than announced, or too few to be a pack
    too_large,     // over MAX_PACK_BYTES
    disk,          // the user's packs folder could not take it
    invalid_code,  // not a language code
};

struct PackResult {
    std::string code;
    bool ok = false;
    PackFailure failure = PackFailure::none;

    explicit operator bool() const { return ok; }
    bool operator==(const PackResult&) const = default;
};

// Called after each pack: its code and whether it was installed.
using ProgressFn = std::function<void(const std::string& lang_code, bool ok)>;
// The packs that were tried, in order, each with its outcome.
using InstallResults = std::vector<PackResult>;

// What started an installation: the engine's start waits a day after a pack
// failed before trying it again; the user's own request tries at once.
enum class InstallTrigger { start, user_request };

// When each pack last failed, kept in the user-data folder so that an offline
// start does not try every pack again. Tied to the language list it was made
// for: a changed `ocr_languages` setting makes it void.
class RetryRecord {
public:
    using Clock = std::chrono::system_clock;
    static constexpr std::chrono::hours RETRY_AFTER{24};
    // The record is a few lines; anything bigger is not one of ours.
    static constexpr std::size_t MAX_FILE_BYTES = 64 * 1024;

    // An unreadable or damaged file is an empty record (and says so in the log).
    static RetryRecord load(const std::filesystem::path& file);
    // Replaces the file in one step; an empty record removes it.
    bool save(const std::filesystem::path& file) const;

    // Codes failed less than RETRY_AFTER ago (a time in the future counts as
    // long ago: the clock was set back), for this exact language list.
    bool waiting(const std::string& code, const std::vector<std::string>& languages, Clock::time_point now) const;
    std::optional<Clock::time_point> failed_at(const std::string& code) const;

    void set_languages(std::vector<std::string> languages) { _languages = std::move(languages); }
    const std::vector<std::string>& languages() const { return _languages; }
    void set_failed(const std::string& code, Clock::time_point when) { _failed[code] = when; }
    void clear_failed(const std::string& code) { _failed.erase(code); }
    bool empty() const { return _failed.empty(); }

private:
    std::vector<std::string> _languages;
    std::map<std::string, Clock::time_point> _failed;
};

// Finds which configured OCR languages lack their "<code>.traineddata" and
// downloads them from the tessdata_fast repository into the user's own packs
// folder, never into Tesseract's installed one (whoever runs the engine).
// Tesseract keeps reading its installed folder until the user's folder holds
// a language that the installed one lacks; from then on it reads the user's
// folder, where the installed packs it needs stand as links (or copies).
class LanguagePackManager {
public:
    static constexpr const char* DEFAULT_BASE_URL = "https://github.com";
    static constexpr const char* REPO_PATH = "/tesseract-ocr/tessdata_fast/raw/main";
    static constexpr const char* USER_AGENT = "Tolvaro-OCR/1.0";
    static constexpr const char* RETRY_RECORD_NAME = "language_packs.json";
    static constexpr long CHUNK_SIZE = 262144;
    // The largest packs are some tens of MiB; they stream to disk, never to memory.
    static constexpr std::size_t MAX_PACK_BYTES = 64 * 1024 * 1024;
    // The smallest fast pack is about 380 KB; less is an error page or a
    // transfer cut short.
    static constexpr std::size_t MIN_PACK_BYTES = 64 * 1024;
    static constexpr double DEFAULT_TIMEOUT_SECONDS = 60.0;

    // `tesseract_cmd`: the program the OCR engine runs, when it has one.
    // `user_dir`: the folder that receives packs, by default <user data>/tessdata;
    // the retry record lies in its parent. `system_dir` replaces the folder
    // otherwise found from the program (tests, deployments).
    explicit LanguagePackManager(std::optional<std::string> tesseract_cmd = std::nullopt,
                                 std::optional<std::filesystem::path> user_dir = std::nullopt,
                                 std::optional<std::optional<std::filesystem::path>> system_dir = std::nullopt);
    virtual ~LanguagePackManager() = default;

    const std::filesystem::path& user_dir() const { return _user_dir; }
    std::filesystem::path retry_record_path() const;
    // Found on first use, off the UI thread: it may ask the program. Callers
    // on other threads wait for that first lookup instead of repeating it.
    const std::optional<std::filesystem::path>& system_dir() const;

    // The folder Tesseract reads: the user's once it is in use, else the
    // installed one; nothing when neither is known (Tesseract's own default).
    std::optional<std::filesystem::path> read_dir() const;
    // The user's folder while Tesseract must be pointed at it, else nothing.
    std::optional<std::filesystem::path> tessdata_dir_override() const;

    static bool is_installed(const std::string& lang_code, const std::filesystem::path& directory);
    // The codes, in the given order, that the folder Tesseract reads lacks;
    // nothing is known to be missing while that folder is unknown.
    std::vector<std::string> missing_languages(const std::vector<std::string>& lang_codes) const;

    // Writes the pack to "<code>.traineddata.part" beside its place and moves
    // it there only when it arrived whole; a failure leaves no trace.
    PackResult download(const std::string& lang_code, const std::filesystem::path& directory,
                        double timeout = DEFAULT_TIMEOUT_SECONDS) const;

    // Blocking; run it on a background worker. `lang_codes` is the whole
    // configured list (its changes void the retry record). Readers on other
    // threads see the folder it chose only once it returns, with every pack
    // in place.
    InstallResults ensure_languages(const std::vector<std::string>& lang_codes, const ProgressFn& on_progress = {},
                                    InstallTrigger trigger = InstallTrigger::start);

    // Only codes of lower-case letters and underscores may become part of a
    // URL or a file name.
    static bool is_valid_code(const std::string& lang_code);

    // The download URL of a pack, from the deployment setting
    // TOLVARO_TESSDATA_URL (the repository host).
    static std::string pack_url(const std::string& lang_code);

private:
    // Puts the installed folder's pack into the user's folder: a link where
    // the system allows one, else a copy.
    bool _mirror_from_system(const std::string& lang_code) const;
    const std::optional<std::filesystem::path>& _system_dir_locked() const;

    std::filesystem::path _user_dir;
    std::optional<std::string> _tesseract_cmd;
    // Capture workers read these while the pack worker runs ensure_languages.
    mutable std::mutex _mutex;
    mutable std::optional<std::filesystem::path> _system_dir;  // set once, then only read
    mutable bool _system_dir_known = false;
    bool _reads_user_dir = false;
    // Serialises installations: the start's and a user's request may overlap.
    std::mutex _install_mutex;
};

// The data folder that the installed Tesseract reads by default (platform
// layer): beside the program on Windows, as the program reports it elsewhere.
std::optional<std::filesystem::path> find_system_tessdata_dir(const std::string& tesseract_cmd);

}  // namespace tolvaro::ocr
