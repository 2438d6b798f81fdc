#include "ocr/language_packs.hpp"

#include "common/deployment.hpp"
#include "common/logging.hpp"
#include "net/http_client.hpp"
#include "startup/runtime_paths.hpp"

#include <algorithm>
#include <fstream>
#include <regex>
#include <set>

namespace fs = std::filesystem;

namespace tolvaro::ocr {

namespace {

const logging::Logger LOG("language_packs");

fs::path pack_path(const std::string& lang_code, const fs::path& directory) {
    return directory / (lang_code + ".traineddata");
}

}  // namespace

LanguagePackManager::LanguagePackManager(std::optional<std::string> tesseract_cmd,
                                         std::optional<fs::path> fallback_dir,
                                         std::optional<std::optional<fs::path>> system_dir) {
    if (fallback_dir) {
        _fallback_dir = *fallback_dir;
    } else {
        std::string error;
        if (auto data = runtime_paths::user_data_dir(&error))
            _fallback_dir = fs::path(*data) / "tessdata";
        else
            // Without it only the system folder can receive packs.
            LOG.warning("User data folder unavailable, no fallback folder for language packs: " + error);
    }
    _tesseract_cmd = std::move(tesseract_cmd);
    if (system_dir) {
        _system_dir = *system_dir;
        _system_dir_known = true;
    }
}

const std::optional<fs::path>& LanguagePackManager::system_dir() const {
    std::lock_guard lock(_mutex);
    return _system_dir_locked();
}

// Once known the value never changes, so the reference stays valid unlocked.
const std::optional<fs::path>& LanguagePackManager::_system_dir_locked() const {
    if (!_system_dir_known) {
        if (_tesseract_cmd) _system_dir = find_system_tessdata_dir(*_tesseract_cmd);
        _system_dir_known = true;
    }
    return _system_dir;
}

bool LanguagePackManager::using_fallback() const {
    std::lock_guard lock(_mutex);
    return _using_fallback;
}

bool LanguagePackManager::is_valid_code(const std::string& lang_code) {
    static const std::regex code(R"([a-z_]+)");
    return lang_code.size() <= 32 && std::regex_match(lang_code, code);
}

std::string LanguagePackManager::pack_url(const std::string& lang_code) {
    std::string base = deployment_setting("TOLVARO_TESSDATA_URL", DEFAULT_BASE_URL);
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base + REPO_PATH + "/" + lang_code + ".traineddata";
}

fs::path LanguagePackManager::active_dir() const {
    std::lock_guard lock(_mutex);
    if (_using_fallback) return _fallback_dir;
    const auto& system = _system_dir_locked();
    return system ? *system : _fallback_dir;
}

bool LanguagePackManager::is_installed(const std::string& lang_code, const fs::path& directory) {
    if (!is_valid_code(lang_code) || directory.empty()) return false;
    std::error_code ec;
    auto path = pack_path(lang_code, directory);
    if (!fs::is_regular_file(path, ec)) return false;
    auto size = fs::file_size(path, ec);
    return !ec && size > 0;
}

std::vector<std::string> LanguagePackManager::missing_languages(const std::vector<std::string>& lang_codes) const {
    std::vector<std::string> missing;
    const auto dir = active_dir();
    for (const auto& code : lang_codes)
        if (!is_installed(code, dir)) missing.push_back(code);
    return missing;
}

bool LanguagePackManager::_can_write(const fs::path& directory) const {
    try {
        fs::create_directories(directory);
        auto probe = directory / WRITE_PROBE_NAME;
        {
            std::ofstream out(probe, std::ios::binary | std::ios::trunc);
            if (!out) return false;
            out << 'x';
            out.close();
            if (!out) {
                std::error_code ec;
                fs::remove(probe, ec);
                return false;
            }
        }
        fs::remove(probe);
        return true;
    } catch (const fs::filesystem_error&) {
        return false;
    }
}

bool LanguagePackManager::download(const std::string& lang_code, const fs::path& directory, double timeout) const {
    auto fail = [&](const std::string& why, const fs::path* part) {
        LOG.error("Dil paketi indirilemedi (" + lang_code + "): " + why);
        if (part) {
            std::error_code ec;
            fs::remove(*part, ec);
        }
        return false;
    };
    // The code becomes part of a URL and a file name.
    if (!is_valid_code(lang_code)) return fail("invalid language code", nullptr);
    const fs::path destination = pack_path(lang_code, directory);
    const fs::path part = fs::path(destination.string() + ".part");
    const std::string url = pack_url(lang_code);
    LOG.info("Dil paketi indiriliyor: " + lang_code + " (" + url + ")");

    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    if (!out) return fail("cannot write " + part.string(), &part);
    std::size_t received = 0;

    net::HttpRequest request;
    request.url = url;
    request.user_agent = USER_AGENT;
    request.follow_redirects = true;
    // The bound is on connecting and on every read, not on the whole
    // transfer: a large pack on a slow line may take longer than `timeout`.
    request.timeout_seconds = 0;
    request.connect_timeout_seconds = timeout;
    request.read_timeout_seconds = timeout;
    request.buffer_size = CHUNK_SIZE;
    request.max_reply_bytes = MAX_PACK_BYTES;
    request.on_data = [&](std::string_view chunk) {
        out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        received += chunk.size();
        return static_cast<bool>(out);
    };
    auto response = net::http_request(request);
    out.close();

    if (!response.ok) {
        if (response.aborted) return fail("cannot write " + part.string(), &part);
        if (response.too_large) return fail(response.error, &part);
        return fail(response.timed_out ? "timed out: " + response.error : response.error, &part);
    }
    if (response.status < 200 || response.status >= 300)
        return fail("HTTP " + std::to_string(response.status), &part);
    if (!out) return fail("cannot write " + part.string(), &part);
    // An empty file would count as missing anyway; keep the old one.
    if (received == 0) return fail("empty reply", &part);

    std::error_code ec;
    fs::rename(part, destination, ec);
    if (ec) return fail("cannot rename " + part.string() + ": " + ec.message(), &part);
    LOG.info("Dil paketi kuruldu: " + lang_code + " -> " + directory.string());
    return true;
}

bool LanguagePackManager::_copy_from_system(const std::string& lang_code, const fs::path& directory) const {
    const auto& system = system_dir();
    if (!system || !is_installed(lang_code, *system)) return false;
    const fs::path destination = pack_path(lang_code, directory);
    const fs::path part = fs::path(destination.string() + ".part");
    std::error_code ec;
    fs::copy_file(pack_path(lang_code, *system), part, fs::copy_options::overwrite_existing, ec);
    if (!ec) fs::rename(part, destination, ec);
    if (ec) {
        LOG.warning("Dil paketi kopyalanamadı (" + lang_code + "): " + ec.message());
        std::error_code ignored;
        fs::remove(part, ignored);
        return false;
    }
    LOG.info("Dil paketi kopyalandı: " + lang_code + " -> " + directory.string());
    return true;
}

InstallResults LanguagePackManager::ensure_languages(const std::vector<std::string>& lang_codes,
                                                     const ProgressFn& on_progress) {
    // Worked out without the lock (downloads take long, and _can_write may
    // be overridden to ask system_dir()), then published once at the end.
    fs::path target;
    bool fallback = false;
    std::error_code ec;
    const auto& system = system_dir();
    if (system && fs::is_directory(*system, ec) && _can_write(*system)) {
        target = *system;
    } else {
        if (_fallback_dir.empty()) return {};
        fs::create_directories(_fallback_dir, ec);
        // Tesseract must not be pointed at a folder that does not exist.
        if (ec || !fs::is_directory(_fallback_dir, ec)) return {};
        target = _fallback_dir;
        fallback = true;
    }

    std::vector<std::string> missing;
    for (const auto& code : lang_codes)
        if (!is_installed(code, target) && std::find(missing.begin(), missing.end(), code) == missing.end())
            missing.push_back(code);

    InstallResults results;
    for (const auto& code : missing) {
        // Tesseract will read the fallback folder alone: packs that the system
        // folder already holds are copied, not downloaded, so that they keep
        // working without a network.
        if (fallback && _copy_from_system(code, target)) continue;
        bool ok = download(code, target);
        results.emplace_back(code, ok);
        if (on_progress) {
            try {
                on_progress(code, ok);
            } catch (const std::exception& e) {
                LOG.error(std::string("on_progress callback hata verdi: ") + e.what());
            } catch (...) {
                LOG.error("on_progress callback hata verdi");
            }
        }
    }

    if (fallback && system) {
        for (const auto& code : lang_codes) {
            if (is_installed(code, *system) && !is_installed(code, _fallback_dir)) {
                // Switching folders now would lose a language that works.
                LOG.warning("Dil paketi yedek klasöre alınamadı (" + code + "); Tesseract kendi klasörünü kullanmaya devam ediyor");
                fallback = false;
                break;
            }
        }
    }
    std::lock_guard lock(_mutex);
    _using_fallback = fallback;
    return results;
}

std::optional<fs::path> LanguagePackManager::tessdata_dir_override() const {
    std::lock_guard lock(_mutex);
    if (_using_fallback) return _fallback_dir;
    return std::nullopt;
}

}  // namespace tolvaro::ocr
