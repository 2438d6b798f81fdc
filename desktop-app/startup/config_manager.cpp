#include "startup/config_manager.hpp"

#include "common/logging.hpp"
#include "common/utf8_path.hpp"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <system_error>

namespace fs = std::filesystem;

namespace tolvaro {
namespace {

const logging::Logger LOG("config");

std::string errno_text() { return errno ? std::strerror(errno) : "unknown error"; }

std::string temp_suffix() {
    std::random_device rd;
    std::ostringstream s;
    s << ".tmp-" << std::hex << rd() << rd();
    return s.str();
}

// Writes `text` to `target` by way of a temporary file beside it, so a failed
// or interrupted write never leaves a truncated file behind. Empty on success.
std::string write_replacing(const fs::path& path, const std::string& text) {
    std::error_code ec;
    fs::path target = path;
    // A link is written through, as an in-place write would.
    if (fs::is_symlink(target, ec)) {
        fs::path resolved = fs::weakly_canonical(target, ec);
        if (!ec) target = resolved;
    }
    const bool exists = fs::exists(target, ec);
    if (exists) {
        if (fs::is_directory(target, ec)) return utf8_string(target) + ": is a folder";
        // A file that may not be written must stay as it is, even when its
        // folder would let a replacement in.
        errno = 0;
        std::ofstream probe(target, std::ios::binary | std::ios::app);
        if (!probe) return "cannot write " + utf8_string(target) + ": " + errno_text();
    }

    fs::path temp = target;
    temp += temp_suffix();
    {
        errno = 0;
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        if (!out) return "cannot create " + utf8_string(temp) + ": " + errno_text();
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        out.close();
        if (!out) {
            std::string why = errno_text();
            fs::remove(temp, ec);
            return "cannot write " + utf8_string(temp) + ": " + why;
        }
    }
    if (exists) fs::permissions(temp, fs::status(target, ec).permissions(), ec);
    fs::rename(temp, target, ec);
    if (ec) {
        std::string why = ec.message();
        std::error_code ignored;
        fs::remove(temp, ignored);
        return "cannot replace " + utf8_string(target) + ": " + why;
    }
    return {};
}

}  // namespace

const ConfigManager::Settings ConfigManager::DEFAULT_CONFIG = {
    {"capture_region", {{"top", 0}, {"left", 0}, {"width", 0}, {"height", 0}}},
    {"target_language", "tr"},
    {"ocr_languages", "eng+deu+spa+fra+jpn+kor+chi_sim+ara+rus+por"},
    {"hotkey", "ctrl+shift+s"},
    {"auto_hide_delay", 30},
    {"tesseract_path", "auto-detect"},
    {"overlay_position", "right"},
    {"overlay_opacity", 0.95},
    {"auto_capture", false},
    {"lookup_cache_days", 30},
};

ConfigManager::ConfigManager(std::string config_path) : _config_path(std::move(config_path)) {
    Settings loaded = load_config();
    std::lock_guard lock(_mutex);
    _config = std::move(loaded);
}

ConfigManager::Settings ConfigManager::load_config() {
    std::error_code ec;
    const fs::path path = utf8_path(_config_path);
    if (!fs::exists(path, ec) && !ec) {
        save_config(DEFAULT_CONFIG);
        return DEFAULT_CONFIG;
    }

    Settings parsed;
    try {
        if (fs::is_directory(path, ec)) throw std::runtime_error(_config_path + ": is a folder");
        errno = 0;
        std::ifstream in(path, std::ios::binary);
        if (!in) throw std::runtime_error("cannot read " + _config_path + ": " + errno_text());
        std::ostringstream text;
        text << in.rdbuf();
        if (in.bad()) throw std::runtime_error("cannot read " + _config_path + ": " + errno_text());
        parsed = Settings::parse(text.str());
        if (!parsed.is_object()) throw std::runtime_error("the settings file does not hold a JSON object");
    } catch (const std::exception& e) {
        LOG.error(std::string("Error loading config: ") + e.what());
        return DEFAULT_CONFIG;
    }

    // Shallow merge: a value from the file replaces the default whole; keys
    // the defaults lack follow them in the file's order.
    Settings merged = DEFAULT_CONFIG;
    for (auto& [key, value] : parsed.items()) merged[key] = std::move(value);
    return merged;
}

void ConfigManager::save_config() {
    std::lock_guard lock(_mutex);
    _write_locked();
}

void ConfigManager::save_config(const Settings& config_data) {
    std::lock_guard lock(_mutex);
    if (!config_data.is_object()) {
        LOG.error("Error saving config: the settings must be a JSON object");
        return;
    }
    _config = config_data;
    _write_locked();
}

ConfigManager::Settings ConfigManager::get(const std::string& key, const Settings& default_value) const {
    std::lock_guard lock(_mutex);
    auto it = _config.find(key);
    return it == _config.end() ? default_value : *it;
}

void ConfigManager::set(const std::string& key, Settings value) {
    std::lock_guard lock(_mutex);
    _config[key] = std::move(value);
    _write_locked();
}

void ConfigManager::_write_locked() const {
    std::string text;
    try {
        // Two-space indent, ASCII only (\uXXXX escapes), no final newline.
        text = _config.dump(2, ' ', true);
    } catch (const std::exception& e) {
        LOG.error(std::string("Error saving config: ") + e.what());
        return;
    }
    if (std::string error = write_replacing(utf8_path(_config_path), text); !error.empty())
        LOG.error("Error saving config: " + error);
}

}  // namespace tolvaro
