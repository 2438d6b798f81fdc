#pragma once

#include <nlohmann/json.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

namespace tolvaro {

// The engine's settings: `config.json` loaded once, merged over the defaults,
// answered from memory and rewritten whole on every change. Thread-safe.
class ConfigManager {
public:
    using Settings = nlohmann::ordered_json;

    // What one write did. `error` (English, as logged) is empty when the file was written.
    struct SaveResult {
        std::string error;
        std::string path;       // what could not be written
        std::error_code cause;  // the system's reason, when it gave one
        bool ok() const { return error.empty(); }
        explicit operator bool() const { return ok(); }
    };

    // The defaults, in the order the keys are written to the file.
    static const Settings DEFAULT_CONFIG;

    // A file that is no settings object is kept beside the path under this
    // name plus a UTC time stamp (and "-2", "-3"... when that is taken).
    static constexpr const char* CORRUPT_SUFFIX = ".corrupt-";

    // `legacy_path`: a file of earlier versions, read as the starting values
    // when `config_path` does not exist yet, and never written or moved.
    explicit ConfigManager(std::string config_path = "config.json", std::string legacy_path = {});

    // config.json in the user-data folder, begun from the application root's
    // config.json of earlier versions. The working directory plays no part.
    static std::shared_ptr<ConfigManager> for_current_user();

    // The file's top-level members over a copy of the defaults (shallow), or
    // the defaults when the file is missing (then written) or no settings
    // object (then kept aside under the corrupt name).
    Settings load_config();

    // Writes the in-memory settings.
    SaveResult save_config();
    // `config_data` (a JSON object) becomes the in-memory settings, then it is written.
    SaveResult save_config(const Settings& config_data);

    // The in-memory value of `key`, or `default_value` when the key is absent.
    Settings get(const std::string& key, const Settings& default_value = nullptr) const;
    // Stores `value` (a new key goes last) and saves at once; the change stays
    // in memory whatever the write did.
    SaveResult set(const std::string& key, Settings value);

    // What the user should hear about the load, in Turkish: a damaged file
    // kept aside, or settings that cannot be kept. Nothing when all is well.
    std::optional<std::string> load_notice() const;

    const std::string& config_path() const { return _config_path; }

    // Why `settings` is no settings object: a known key whose value has another
    // type than its default ("" when it is one).
    static std::string type_problem(const Settings& settings);

    // The panel's clause on a failed write, in Turkish: the path and, when
    // known, the reason ("<path> yazılamadı (yazma izni yok)").
    static std::string failure_text(const SaveResult& result);

private:
    SaveResult _write_locked() const;
    // Moves the unusable file at the path aside; the notice says how it went.
    void _keep_aside(const std::string& why);

    std::string _config_path;
    std::string _legacy_path;
    mutable std::mutex _mutex;
    Settings _config;
    std::optional<std::string> _notice;
    // A damaged file that could not be moved aside is never written over.
    std::string _blocked;
};

}  // namespace tolvaro
