/*
 * Loads the settings file, lays it over the defaults and keeps the result in memory, where reads
 * are answered; each change rewrites the whole file. Loading tries the file itself, then an older
 * one as the starting values, and otherwise falls back to the defaults. An unusable file is
 * renamed out of the way; if that fails, _blocked makes later writes fail instead of replacing it.
 * Saves go through _write_locked() under _mutex and end in write_replacing(), which swaps in a
 * finished temporary file.
 */
#include "startup/config_manager.hpp"

#include "common/logging.hpp"
#include "common/utf8_path.hpp"
#include "startup/runtime_paths.hpp"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <limits>
#include <random>
#include <sstream>
#include <system_error>

namespace fs = std::filesystem;

namespace tolvaro {
namespace {

const logging::Logger LOG("config");

// A settings file is a few hundred bytes; anything near this is no settings file.
constexpr std::uintmax_t MAX_FILE_BYTES = 1 << 20;
// Kept copies of one second beyond this many are not worth another name.
constexpr int MAX_KEPT_PER_SECOND = 1000;

const char* const REGION_MEMBERS[] = {"top", "left", "width", "height"};

// Streams need not set errno, so callers clear it first and a remaining 0 becomes EIO. A code of 0
// would read as success in the result.
std::error_code errno_code() { return std::error_code(errno ? errno : EIO, std::generic_category()); }

// Random, so that two writers in the same folder do not share a temporary file; 0xa1 followed by
// 0x2f gives ".tmp-a12f".
std::string temp_suffix() {
    std::random_device rd;
    std::ostringstream s;
    s << ".tmp-" << std::hex << rd() << rd();
    return s.str();
}

ConfigManager::SaveResult failed(std::string error, const fs::path& path, std::error_code cause) {
    return {std::move(error), utf8_string(path), cause};
}

// Writes `text` to `target` by way of a temporary file beside it, so a failed
// or interrupted write never leaves a truncated file behind.
ConfigManager::SaveResult write_replacing(const fs::path& path, const std::string& text) {
    std::error_code ec;
    fs::path target = path;
    // A link is written through, as an in-place write would.
    if (fs::is_symlink(target, ec)) {
        fs::path resolved = fs::weakly_canonical(target, ec);
        if (!ec) target = resolved;
    }
    const bool exists = fs::exists(target, ec);
    if (exists) {
        if (fs::is_directory(target, ec))
            return failed(utf8_string(target) + ": is a folder", target, std::make_error_code(std::errc::is_a_directory));
        // A file that may not be written must stay as it is, even when its
        // folder would let a replacement in.
        errno = 0;
        // Append mode tests for write access without truncating the file. The probe closes at the
        // end of this block, before the rename below.
        std::ofstream probe(target, std::ios::binary | std::ios::app);
        if (!probe) {
            const std::error_code why = errno_code();
            return failed("cannot write " + utf8_string(target) + ": " + why.message(), target, why);
        }
    }

    // Kept in the target's own folder, so the rename stays within one file system.
    fs::path temp = target;
    temp += temp_suffix();
    {
        errno = 0;
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        if (!out) {
            const std::error_code why = errno_code();
            // The folder is where the user has to look, not the temporary's name.
            return failed("cannot create " + utf8_string(temp) + ": " + why.message(), target, why);
        }
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        // Closing flushes the buffer, so a full disk may only show up here; the stream is checked
        // after it, not before.
        out.close();
        if (!out) {
            const std::error_code why = errno_code();
            fs::remove(temp, ec);
            return failed("cannot write " + utf8_string(temp) + ": " + why.message(), target, why);
        }
    }
    // The rename puts a new file in place, which would otherwise lose the old one's permissions. A
    // failure here is not reported: the rename overwrites ec.
    if (exists) fs::permissions(temp, fs::status(target, ec).permissions(), ec);
    fs::rename(temp, target, ec);
    if (ec) {
        const std::error_code why = ec;
        std::error_code ignored;
        fs::remove(temp, ignored);
        return failed("cannot replace " + utf8_string(target) + ": " + why.message(), target, why);
    }
    return {};
}

// The JSON object in the file at `path`, or why there is none.
struct Reading {
    // Set exactly when `error` is empty.
    std::optional<ConfigManager::Settings> settings;
    std::string error;
};

Reading read_settings(const fs::path& path) {
    const std::string name = utf8_string(path);
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(path, ec);
    // A size that cannot be read is no failure yet; opening the file then gives the reason.
    // Exactly 1048576 bytes still pass.
    if (!ec && size > MAX_FILE_BYTES) return {std::nullopt, name + ": larger than " + std::to_string(MAX_FILE_BYTES) + " bytes"};
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    if (!in) return {std::nullopt, "cannot read " + name + ": " + errno_code().message()};
    std::ostringstream text;
    text << in.rdbuf();
    // An empty file is not a read error: it gives empty text, which the parser rejects below.
    if (in.bad()) return {std::nullopt, "cannot read " + name + ": " + errno_code().message()};
    ConfigManager::Settings parsed;
    try {
        parsed = ConfigManager::Settings::parse(text.str());
    } catch (const std::exception& e) {
        return {std::nullopt, e.what()};
    }
    if (!parsed.is_object()) return {std::nullopt, "the settings file does not hold a JSON object"};
    if (std::string problem = ConfigManager::type_problem(parsed); !problem.empty()) return {std::nullopt, problem};
    return {std::move(parsed), {}};
}

// Shallow merge: a value from the file replaces the default whole; keys the
// defaults lack follow them in the file's order.
ConfigManager::Settings merged_over_defaults(ConfigManager::Settings parsed) {
    ConfigManager::Settings merged = ConfigManager::DEFAULT_CONFIG;
    // With {"capture_region": {"top": 5}} in the file, the merged region holds "top" alone; left,
    // width and height are not filled in from the defaults.
    for (auto& [key, value] : parsed.items()) merged[key] = std::move(value);
    return merged;
}

// A number the capture can take as a pixel position: cut toward zero, it fits an int.
bool is_integer_like(const ConfigManager::Settings& value) {
    // Unsigned comes first because is_number_integer() is true for it too, and
    // 18446744073709551615 read as a signed 64-bit value would turn into -1 and pass.
    if (value.is_number_unsigned()) return value.get<std::uint64_t>() <= std::numeric_limits<int>::max();
    if (value.is_number_integer()) {
        const auto i = value.get<std::int64_t>();
        return i >= std::numeric_limits<int>::min() && i <= std::numeric_limits<int>::max();
    }
    if (!value.is_number_float()) return false;
    // Cutting comes before the range check: 2147483647.9 becomes 2147483647 and passes,
    // 2147483648.0 does not. Infinity and NaN fail isfinite.
    const double d = std::trunc(value.get<double>());
    return std::isfinite(d) && d >= std::numeric_limits<int>::min() && d <= std::numeric_limits<int>::max();
}

bool same_kind(const ConfigManager::Settings& value, const ConfigManager::Settings& model) {
    // Integers and fractions are separate JSON types here, yet an opacity of 1 must be accepted
    // where the default is 0.95.
    if (model.is_number()) return value.is_number();
    return value.type() == model.type();
}

// UTC, ISO 8601's basic form: sorts as it reads and holds no colon, which
// Windows refuses in a name.
std::string utc_stamp() {
    using namespace std::chrono;
    const auto now = floor<seconds>(system_clock::now());
    const auto day = floor<days>(now);
    const year_month_day date{day};
    // What is left after whole days are taken off is the time since midnight. setw holds for one
    // output only and is repeated, while the fill stays: 9:05:02 ends the stamp as "T090502Z".
    const hh_mm_ss time{now - day};
    std::ostringstream s;
    s << std::setfill('0') << std::setw(4) << static_cast<int>(date.year()) << std::setw(2)
      << static_cast<unsigned>(date.month()) << std::setw(2) << static_cast<unsigned>(date.day()) << 'T'
      << std::setw(2) << time.hours().count() << std::setw(2) << time.minutes().count() << std::setw(2)
      << time.seconds().count() << 'Z';
    return s.str();
}

}  // namespace

// Also the model for type_problem(): the type of a default decides what a file may hold under that
// key, so changing a default's type makes existing files with the old type unusable.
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

ConfigManager::ConfigManager(std::string config_path, std::string legacy_path)
    : _config_path(std::move(config_path)), _legacy_path(std::move(legacy_path)) {
    // Called before the lock is taken: on a first start load_config() calls save_config(), which
    // locks _mutex itself, and a std::mutex cannot be locked twice by one thread.
    Settings loaded = load_config();
    std::lock_guard lock(_mutex);
    _config = std::move(loaded);
}

std::shared_ptr<ConfigManager> ConfigManager::for_current_user() {
    // Created here so that the first write has a folder; when it cannot be,
    // that write fails and says where.
    std::string error;
    if (!runtime_paths::user_data_dir(&error)) LOG.error("Error creating the settings folder: " + error);
    const fs::path path = utf8_path(runtime_paths::user_data_path()) / "config.json";
    const fs::path legacy = utf8_path(runtime_paths::app_root()) / "config.json";
    return std::make_shared<ConfigManager>(utf8_string(path), utf8_string(legacy));
}

// Walks the defaults, not the settings, so unknown keys are accepted and missing ones skipped.
// Reports the first mismatch only; "auto_hide_delay": "30" fails because a string stands where a
// number is expected.
std::string ConfigManager::type_problem(const Settings& settings) {
    for (const auto& [key, model] : DEFAULT_CONFIG.items()) {
        auto it = settings.find(key);
        if (it == settings.end()) continue;
        if (!same_kind(*it, model)) return "'" + key + "' is not a " + model.type_name() + ": " + it->dump();
        if (key != "capture_region") continue;
        // Members may be missing (the capture then has no region), but never of another kind.
        for (const char* member : REGION_MEMBERS) {
            auto m = it->find(member);
            if (m != it->end() && !is_integer_like(*m))
                return std::string("'capture_region.") + member + "' is not an integer number: " + m->dump();
        }
    }
    return {};
}

ConfigManager::Settings ConfigManager::load_config() {
    std::error_code ec;
    const fs::path path = utf8_path(_config_path);
    // An error while asking does not count as missing; otherwise the defaults could be written
    // over a file that is there but could not be examined.
    if (!fs::exists(path, ec) && !ec) {
        Settings start = DEFAULT_CONFIG;
        const fs::path legacy = utf8_path(_legacy_path);
        if (!_legacy_path.empty() && fs::is_regular_file(legacy, ec)) {
            // Read only: it may be an installed, read-only file, or still in use by an older version.
            Reading old = read_settings(legacy);
            if (old.settings) {
                start = merged_over_defaults(std::move(*old.settings));
                LOG.info("Starting from the settings of an earlier version: " + _legacy_path);
            } else {
                LOG.warning("Ignoring the settings of an earlier version: " + old.error);
            }
        }
        // This also sets the in-memory settings. A failed write only leaves a notice, and the
        // session goes on with `start`.
        if (SaveResult saved = save_config(start); !saved)
            _notice = "Ayarlar kaydedilemiyor: " + failure_text(saved) +
                      ". Bu oturumda yapılan değişiklikler saklanmayacak.";
        return start;
    }

    // A folder is neither moved aside nor marked as blocked; later saves fail in write_replacing()
    // for as long as it is there.
    if (fs::is_directory(path, ec)) {
        LOG.error("Error loading config: " + _config_path + ": is a folder");
        _notice = "Ayarlar okunamadı: " + _config_path + " bir klasör. Varsayılan ayarlar kullanılıyor.";
        return DEFAULT_CONFIG;
    }
    Reading reading = read_settings(path);
    if (!reading.settings) {
        LOG.error("Error loading config: " + reading.error);
        // The defaults returned next are not written now. Once the damaged file is moved, the path
        // stays empty until the next save.
        _keep_aside(reading.error);
        return DEFAULT_CONFIG;
    }
    return merged_over_defaults(std::move(*reading.settings));
}

void ConfigManager::_keep_aside(const std::string& why) {
    const fs::path path = utf8_path(_config_path);
    const std::string stamp = utc_stamp();
    std::error_code ec;
    for (int n = 1; n <= MAX_KEPT_PER_SECOND; ++n) {
        fs::path kept = path;
        kept += std::string(CORRUPT_SUFFIX) + stamp + (n > 1 ? "-" + std::to_string(n) : "");
        // Looks at the name itself without following links, so a dangling link counts as taken.
        // The check is needed because a rename may silently replace an existing file.
        if (fs::symlink_status(kept, ec).type() != fs::file_type::not_found) continue;
        fs::rename(path, kept, ec);
        if (ec) break;
        LOG.warning("Kept the damaged settings file as " + utf8_string(kept) + " (" + why + ")");
        _notice = "Ayarlar dosyası bozuktu; " + utf8_string(kept) +
                  " olarak saklandı ve varsayılan ayarlar kullanılıyor.";
        return;
    }
    LOG.error("Error keeping the damaged settings file aside: " + _config_path + ": " +
              (ec ? ec.message() : "every name is taken"));
    // Left where it is, and never written over.
    _blocked = _config_path;
    _notice = "Ayarlar dosyası bozuk ve kenara alınamadı: " + _config_path +
              ". Varsayılan ayarlar kullanılıyor; dosyaya dokunulmayacak, değişiklikler kaydedilmeyecek.";
}

ConfigManager::SaveResult ConfigManager::save_config() {
    std::lock_guard lock(_mutex);
    return _write_locked();
}

ConfigManager::SaveResult ConfigManager::save_config(const Settings& config_data) {
    std::lock_guard lock(_mutex);
    // Checked before the assignment, so a rejected value leaves the in-memory settings as they
    // were.
    if (!config_data.is_object()) {
        const std::string error = "the settings must be a JSON object";
        LOG.error("Error saving config: " + error);
        return {error, _config_path, std::make_error_code(std::errc::invalid_argument)};
    }
    _config = config_data;
    return _write_locked();
}

// Returns a copy made under the lock, so a later set() does not affect what the caller holds.
ConfigManager::Settings ConfigManager::get(const std::string& key, const Settings& default_value) const {
    std::lock_guard lock(_mutex);
    auto it = _config.find(key);
    return it == _config.end() ? default_value : *it;
}

ConfigManager::SaveResult ConfigManager::set(const std::string& key, Settings value) {
    std::lock_guard lock(_mutex);
    _config[key] = std::move(value);
    return _write_locked();
}

std::optional<std::string> ConfigManager::load_notice() const {
    std::lock_guard lock(_mutex);
    return _notice;
}

// The caller must hold _mutex. It stays held through the disk write, so files are written in the
// order of the changes and an older state cannot land on top of a newer one.
ConfigManager::SaveResult ConfigManager::_write_locked() const {
    SaveResult result;
    if (!_blocked.empty()) {
        result = {_blocked + ": a damaged settings file that could not be kept aside stays as it is", _blocked,
                  std::make_error_code(std::errc::file_exists)};
    } else {
        std::string text;
        try {
            // Two-space indent, ASCII only (\uXXXX escapes), no final newline.
            text = _config.dump(2, ' ', true);
        } catch (const std::exception& e) {
            result = {e.what(), _config_path, std::make_error_code(std::errc::invalid_argument)};
        }
        // Skipped when dump() threw, for example on a string that is not valid UTF-8; the existing
        // file then stays untouched.
        if (result.ok()) result = write_replacing(utf8_path(_config_path), text);
    }
    if (!result) LOG.error("Error saving config: " + result.error);
    return result;
}

std::string ConfigManager::failure_text(const SaveResult& result) {
    std::string text = result.path + " yazılamadı";
    // Maps the system's own codes, such as Windows error numbers, to portable conditions where a
    // mapping exists. A cause with no match below yields the path alone.
    const std::error_condition cause = result.cause.default_error_condition();
    const char* reason = nullptr;
    if (cause == std::errc::permission_denied || cause == std::errc::operation_not_permitted)
        reason = "yazma izni yok";
    else if (cause == std::errc::read_only_file_system)
        reason = "disk salt okunur";
    else if (cause == std::errc::no_space_on_device)
        reason = "diskte yer kalmadı";
    else if (cause == std::errc::no_such_file_or_directory || cause == std::errc::not_a_directory)
        reason = "klasörü yok";
    else if (cause == std::errc::is_a_directory)
        reason = "orada bir klasör var";
    else if (cause == std::errc::file_exists)
        reason = "oradaki bozuk dosya korunuyor";
    if (reason) text += std::string(" (") + reason + ")";
    return text;
}

}  // namespace tolvaro
