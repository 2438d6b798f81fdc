#pragma once

#include <nlohmann/json.hpp>

#include <mutex>
#include <string>

namespace tolvaro {

// The engine's settings: `config.json` loaded once, merged over the defaults,
// answered from memory and rewritten whole on every change. Thread-safe.
class ConfigManager {
public:
    using Settings = nlohmann::ordered_json;

    // The defaults, in the order the keys are written to the file.
    static const Settings DEFAULT_CONFIG;

    explicit ConfigManager(std::string config_path = "config.json");

    // The file's top-level members over a copy of the defaults (shallow), or
    // the defaults when the file is missing (then written) or unreadable.
    Settings load_config();

    // Writes the in-memory settings; a failure is only logged.
    void save_config();
    // `config_data` (a JSON object) becomes the in-memory settings, then it is written.
    void save_config(const Settings& config_data);

    // The in-memory value of `key`, or `default_value` when the key is absent.
    Settings get(const std::string& key, const Settings& default_value = nullptr) const;
    // Stores `value` (a new key goes last) and saves at once.
    void set(const std::string& key, Settings value);

    const std::string& config_path() const { return _config_path; }

private:
    void _write_locked() const;

    std::string _config_path;
    mutable std::mutex _mutex;
    Settings _config;
};

}  // namespace tolvaro
