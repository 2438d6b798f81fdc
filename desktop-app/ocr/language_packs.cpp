/*
 * Keeps the data files for the configured OCR languages available and decides which folder
 * Tesseract reads. ensure_languages drives the work: it finds the codes that neither folder holds,
 * downloads those not held back by the retry record, saves a new record, links installed packs
 * into the user's folder where needed, and publishes its folder choice last. Both downloads and
 * links are prepared under a ".part" name and then renamed, so the final name does not show a
 * half-written pack. One mutex serialises whole installations, while a second guards the small
 * state that read_dir and tessdata_dir_override share with them.
 */
#include "ocr/language_packs.hpp"

#include "common/deployment.hpp"
#include "common/logging.hpp"
#include "common/utf8_path.hpp"
#include "net/http_client.hpp"
#include "startup/runtime_paths.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <regex>

namespace fs = std::filesystem;

namespace tolvaro::ocr {

namespace {

const logging::Logger LOG("language_packs");

// The code is joined into the path unchecked, so callers validate it first, directly or through
// is_installed.
fs::path pack_path(const std::string& lang_code, const fs::path& directory) {
    return directory / (lang_code + ".traineddata");
}

// Appends to the file name with +=, since / would add a path component. Staying in the same folder
// keeps the later rename on one volume.
fs::path part_path(const fs::path& destination) {
    fs::path part = destination;
    part += ".part";
    return part;
}

std::string joined(const std::vector<std::string>& codes) {
    std::string out;
    for (const auto& code : codes) out += (out.empty() ? "" : ", ") + code;
    return out;
}

std::optional<std::size_t> parse_size(const std::string& text) {
    // Nineteen digits at most is 9999999999999999999, which fits in 64 bits, so stoull cannot
    // throw for range. Signs, spaces and empty text give no value.
    if (text.empty() || text.size() > 19 || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    return static_cast<std::size_t>(std::stoull(text));
}

}  // namespace

// ---- RetryRecord ----

RetryRecord RetryRecord::load(const fs::path& file) {
    std::error_code ec;
    // No file is the normal state when nothing has failed, so this path logs nothing.
    if (!fs::exists(file, ec)) return {};
    auto damaged = [&](const std::string& why) {
        LOG.warning("Dil paketi deneme kaydı bozuk, yok sayılıyor (" + utf8_string(file) + "): " + why);
        return RetryRecord{};
    };
    const auto size = fs::file_size(file, ec);
    if (ec) return damaged(ec.message());
    // The size is checked before reading, so an oversized file is never loaded into memory.
    if (size > MAX_FILE_BYTES) return damaged("larger than " + std::to_string(MAX_FILE_BYTES) + " bytes");
    std::ifstream in(file, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A file that could not be opened has its fail bit set without end-of-file, which is what this
    // catches.
    if (!in && !in.eof()) return damaged("cannot read");

    // With exceptions turned off, bad JSON comes back as a discarded value, which the next check
    // turns into an empty record.
    const auto json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_discarded() || !json.is_object()) return damaged("not a JSON object");
    const auto languages = json.find("languages");
    const auto failed = json.find("failed");
    if (languages == json.end() || !languages->is_array() || failed == json.end() || !failed->is_object())
        return damaged("missing fields");
    RetryRecord record;
    for (const auto& code : *languages) {
        if (!code.is_string()) return damaged("a language that is not text");
        record._languages.push_back(code.get<std::string>());
    }
    // One bad entry rejects the whole record instead of being skipped, so the caller gets either
    // everything or nothing from the file.
    for (const auto& [code, seconds] : failed->items()) {
        if (!LanguagePackManager::is_valid_code(code) || !seconds.is_number_integer()) return damaged("entry " + code);
        record._failed[code] = Clock::time_point(std::chrono::seconds(seconds.get<std::int64_t>()));
    }
    return record;
}

bool RetryRecord::save(const fs::path& file) const {
    std::error_code ec;
    if (empty()) {
        // Removing a file that does not exist returns false but leaves `ec` clear, and that counts
        // as success.
        if (fs::remove(file, ec) || !ec) return true;
        LOG.warning("Dil paketi deneme kaydı silinemedi (" + utf8_string(file) + "): " + ec.message());
        return false;
    }
    nlohmann::json failed = nlohmann::json::object();
    // Times are stored as whole seconds since the clock's epoch. The cast drops the fraction, so a
    // time read back is not later than the one saved.
    for (const auto& [code, when] : _failed)
        failed[code] = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
    const std::string text = nlohmann::json{{"languages", _languages}, {"failed", failed}}.dump(2) + "\n";

    // Writing beside the target and renaming over it means an interrupted save leaves the earlier
    // record intact.
    fs::path temp = file;
    temp += ".tmp";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out << text;
        // Closing flushes the buffer, so a full disk may show only now; the stream is tested after
        // it for that reason.
        out.close();
        if (!out) {
            fs::remove(temp, ec);
            LOG.warning("Dil paketi deneme kaydı yazılamadı: " + utf8_string(temp));
            return false;
        }
    }
    fs::rename(temp, file, ec);
    if (ec) {
        LOG.warning("Dil paketi deneme kaydı yazılamadı (" + utf8_string(file) + "): " + ec.message());
        std::error_code ignored;
        fs::remove(temp, ignored);
        return false;
    }
    return true;
}

std::optional<RetryRecord::Clock::time_point> RetryRecord::failed_at(const std::string& code) const {
    auto it = _failed.find(code);
    if (it == _failed.end()) return std::nullopt;
    return it->second;
}

bool RetryRecord::waiting(const std::string& code, const std::vector<std::string>& languages,
                          Clock::time_point now) const {
    // The comparison includes order: "tur, eng" and "eng, tur" are different lists.
    // ensure_languages removes duplicates before both saving and asking, so a repeated code does
    // not void the record.
    if (languages != _languages) return false;
    auto when = failed_at(code);
    // A failure 23 hours old still waits, while one exactly 24 hours old is tried again. The
    // middle test rejects times in the future, whose negative age would otherwise pass as recent.
    return when && *when <= now && now - *when < RETRY_AFTER;
}

// ---- LanguagePackManager ----

LanguagePackManager::LanguagePackManager(std::optional<std::string> tesseract_cmd, std::optional<fs::path> user_dir,
                                         std::optional<std::optional<fs::path>> system_dir) {
    if (user_dir) {
        _user_dir = *user_dir;
    } else {
        std::string error;
        if (auto data = runtime_paths::user_data_dir(&error))
            _user_dir = utf8_path(*data) / "tessdata";
        else
            // Packs then stay as installed; nothing is downloaded.
            LOG.warning("User data folder unavailable, no folder for language packs: " + error);
    }
    _tesseract_cmd = std::move(tesseract_cmd);
    // The outer optional says whether the caller decided at all. An outer value holding an empty
    // inner one means "there is no installed folder" and suppresses the lookup.
    if (system_dir) {
        _system_dir = *system_dir;
        _system_dir_known = true;
    }
}

fs::path LanguagePackManager::retry_record_path() const {
    // The record sits beside the packs folder, not in it; an empty path is returned when there is
    // no user folder.
    return _user_dir.empty() ? fs::path() : _user_dir.parent_path() / RETRY_RECORD_NAME;
}

const std::optional<fs::path>& LanguagePackManager::system_dir() const {
    // The lock is held through the first lookup. It is not recursive, so a method that already
    // holds it must call _system_dir_locked instead.
    std::lock_guard lock(_mutex);
    return _system_dir_locked();
}

// Once known the value never changes, so the reference stays valid unlocked.
const std::optional<fs::path>& LanguagePackManager::_system_dir_locked() const {
    if (!_system_dir_known) {
        if (_tesseract_cmd) _system_dir = find_system_tessdata_dir(*_tesseract_cmd);
        // Set even when there is no program or nothing was found, so a failed lookup is not
        // repeated.
        _system_dir_known = true;
    }
    return _system_dir;
}

bool LanguagePackManager::is_valid_code(const std::string& lang_code) {
    static const std::regex code(R"([a-z_]+)");
    // The whole text must match: "chi_sim" passes, while an empty code, "../eng" or "ENG" does
    // not. The length is tested first, so long input never reaches the regex.
    return lang_code.size() <= 32 && std::regex_match(lang_code, code);
}

std::string LanguagePackManager::pack_url(const std::string& lang_code) {
    // Trailing slashes are stripped from the setting because REPO_PATH begins with one. The code
    // is not checked here; download does that before asking for the URL.
    std::string base = deployment_setting("TOLVARO_TESSDATA_URL", DEFAULT_BASE_URL);
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base + REPO_PATH + "/" + lang_code + ".traineddata";
}

std::optional<fs::path> LanguagePackManager::read_dir() const {
    std::lock_guard lock(_mutex);
    // The flag and the folder lookup are read under one lock; the first call may therefore block
    // while the installed folder is being found.
    if (_reads_user_dir) return _user_dir;
    return _system_dir_locked();
}

std::optional<fs::path> LanguagePackManager::tessdata_dir_override() const {
    std::lock_guard lock(_mutex);
    // Unlike read_dir, this does not start a lookup; an empty result means Tesseract needs no
    // override.
    if (_reads_user_dir) return _user_dir;
    return std::nullopt;
}

bool LanguagePackManager::is_installed(const std::string& lang_code, const fs::path& directory) {
    if (!is_valid_code(lang_code) || directory.empty()) return false;
    std::error_code ec;
    auto path = pack_path(lang_code, directory);
    // Follows a link: one whose target is gone counts as missing.
    if (!fs::is_regular_file(path, ec)) return false;
    // An empty file counts as missing, so a later run replaces it.
    auto size = fs::file_size(path, ec);
    return !ec && size > 0;
}

std::vector<std::string> LanguagePackManager::missing_languages(const std::vector<std::string>& lang_codes) const {
    std::vector<std::string> missing;
    const auto dir = read_dir();
    // An unknown folder yields an empty list, so an empty result does not prove that the packs are
    // present.
    if (!dir) return missing;
    for (const auto& code : lang_codes)
        if (!is_installed(code, *dir)) missing.push_back(code);
    return missing;
}

// Streams the reply into the part file, checks it from the outside in (transfer, status, length,
// minimum size), and only then renames it. Each failure passes through `fail`, which logs the
// reason, deletes the part file and returns the matching category.
PackResult LanguagePackManager::download(const std::string& lang_code, const fs::path& directory,
                                         double timeout) const {
    auto fail = [&](PackFailure failure, const std::string& why, const fs::path* part) {
        LOG.error("Dil paketi indirilemedi (" + lang_code + "): " + why);
        if (part) {
            std::error_code ec;
            fs::remove(*part, ec);
        }
        return PackResult{lang_code, false, failure};
    };
    // The code becomes part of a URL and a file name.
    if (!is_valid_code(lang_code)) return fail(PackFailure::invalid_code, "invalid language code", nullptr);
    const fs::path destination = pack_path(lang_code, directory);
    const fs::path part = part_path(destination);
    const std::string url = pack_url(lang_code);
    LOG.info("Dil paketi indiriliyor: " + lang_code + " (" + url + ")");

    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    if (!out) return fail(PackFailure::disk, "cannot write " + utf8_string(part), &part);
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
    // Returning false tells the HTTP layer that the disk refused the chunk; `aborted` is therefore
    // reported below as a disk failure, not a network one.
    request.on_data = [&](std::string_view chunk) {
        out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        received += chunk.size();
        return static_cast<bool>(out);
    };
    auto response = net::http_request(request);
    // Closing comes before every check: it flushes the last bytes, whose failure the later test of
    // `out` sees, and Windows would not delete or rename a file still open here.
    out.close();

    if (!response.ok) {
        // The two specific causes are tested first, since otherwise they would be reported as
        // network failures.
        if (response.aborted) return fail(PackFailure::disk, "cannot write " + utf8_string(part), &part);
        if (response.too_large) return fail(PackFailure::too_large, response.error, &part);
        return fail(PackFailure::network, response.timed_out ? "timed out: " + response.error : response.error, &part);
    }
    // An error page's body has also been written to the part file by now, so the status must be
    // checked before the rename.
    if (response.status < 200 || response.status >= 300)
        return fail(PackFailure::server, "HTTP " + std::to_string(response.status), &part);
    if (!out) return fail(PackFailure::disk, "cannot write " + utf8_string(part), &part);
    // Whole or nothing: the transports report a body cut short, and this
    // holds even where one would not.
    if (auto announced = parse_size(response.header("content-length")); announced && *announced != received)
        return fail(PackFailure::incomplete,
                    std::to_string(received) + " of " + std::to_string(*announced) + " bytes", &part);
    // This also covers replies without a usable length header: 65535 bytes are refused and 65536
    // accepted.
    if (received < MIN_PACK_BYTES)
        return fail(PackFailure::incomplete, "only " + std::to_string(received) + " bytes", &part);

    std::error_code ec;
    // The rename replaces what stood under the final name, such as an empty file or a dead link.
    fs::rename(part, destination, ec);
    if (ec) return fail(PackFailure::disk, "cannot rename " + utf8_string(part) + ": " + ec.message(), &part);
    LOG.info("Dil paketi kuruldu: " + lang_code + " -> " + utf8_string(directory));
    return {lang_code, true, PackFailure::none};
}

bool LanguagePackManager::_mirror_from_system(const std::string& lang_code) const {
    const auto& system = system_dir();
    if (!system || !is_installed(lang_code, *system)) return false;
    // The target is made absolute because a relative link is resolved from the folder that holds
    // the link, not from the working directory.
    const fs::path source = fs::absolute(pack_path(lang_code, *system));
    const fs::path destination = pack_path(lang_code, _user_dir);
    const fs::path part = part_path(destination);
    std::error_code ec;
    // Creating a link fails when the name is taken, so a leftover from an interrupted run is
    // cleared first.
    fs::remove(part, ec);
    // A link costs no space and follows updates of the installed pack;
    // Windows allows symbolic links to few users, hard links only on one
    // volume, so a copy is the last resort.
    const char* how = "linked";
    fs::create_symlink(source, part, ec);
    // Each attempt overwrites `ec`, so it holds the outcome of the latest one and the next method
    // runs only if that failed.
    if (ec) {
        how = "hard-linked";
        fs::create_hard_link(source, part, ec);
    }
    if (ec) {
        how = "copied";
        fs::remove(part, ec);
        fs::copy_file(source, part, fs::copy_options::overwrite_existing, ec);
    }
    // Skipped when all three methods failed; the check below then handles that error and a failed
    // rename alike.
    if (!ec) fs::rename(part, destination, ec);
    if (ec) {
        LOG.warning("Dil paketi kullanıcı klasörüne alınamadı (" + lang_code + "): " + ec.message());
        std::error_code ignored;
        fs::remove(part, ignored);
        return false;
    }
    LOG.info(std::string("Installed language pack ") + how + " into the user's folder: " + lang_code);
    return true;
}

InstallResults LanguagePackManager::ensure_languages(const std::vector<std::string>& lang_codes,
                                                     const ProgressFn& on_progress, InstallTrigger trigger) {
    // Held for the whole run, downloads included, and taken before _mutex. Readers need only
    // _mutex, so a long download does not hold them up.
    std::lock_guard install(_install_mutex);
    // The early returns leave the folder choice as it was. An empty result is also what a run with
    // nothing to download gives.
    if (_user_dir.empty()) return {};
    std::error_code ec;
    fs::create_directories(_user_dir, ec);
    if (ec || !fs::is_directory(_user_dir, ec)) {
        LOG.error("Dil paketi klasörü oluşturulamadı: " + utf8_string(_user_dir));
        return {};
    }

    // Duplicates are dropped but the first-seen order stays, which keeps the counts and the retry
    // record's list comparison meaningful.
    std::vector<std::string> codes;
    for (const auto& code : lang_codes)
        if (std::find(codes.begin(), codes.end(), code) == codes.end()) codes.push_back(code);
    const auto& system = system_dir();
    auto in_system = [&](const std::string& code) { return system && is_installed(code, *system); };
    auto in_user = [&](const std::string& code) { return is_installed(code, _user_dir); };

    // A pack the installed folder holds is never downloaded: when the
    // user's folder is read, it is linked there instead.
    std::vector<std::string> missing;
    for (const auto& code : codes)
        if (!in_user(code) && !in_system(code)) missing.push_back(code);

    const fs::path record_file = retry_record_path();
    const RetryRecord earlier = RetryRecord::load(record_file);
    const auto now = RetryRecord::Clock::now();
    // The new record starts empty and gets only codes that failed now or are still waiting. A pack
    // that has since arrived drops out by itself, and save removes the file once none is left.
    RetryRecord record;
    record.set_languages(codes);
    std::vector<std::string> waiting;
    InstallResults results;
    for (const auto& code : missing) {
        if (trigger == InstallTrigger::start && earlier.waiting(code, codes, now)) {
            waiting.push_back(code);
            // The old time is carried over, not renewed. After a failure at 08:00, a start at
            // 12:00 keeps 08:00, so a start at 09:00 the next day tries again; renewing it would
            // let frequent starts postpone the retry forever.
            record.set_failed(code, *earlier.failed_at(code));
            continue;
        }
        PackResult result = download(code, _user_dir);
        if (!result.ok) record.set_failed(code, now);
        results.push_back(result);
        if (on_progress) {
            // An exception from the callback must not stop the remaining downloads, the saved
            // record or the folder choice. The callback runs with _install_mutex held, so it must
            // not call ensure_languages itself.
            try {
                on_progress(code, result.ok);
            } catch (const std::exception& e) {
                LOG.error(std::string("on_progress callback hata verdi: ") + e.what());
            } catch (...) {
                LOG.error("on_progress callback hata verdi");
            }
        }
    }
    if (!waiting.empty())
        LOG.info("Dil paketleri bu açılışta denenmedi, son deneme 24 saatten yeni: " + joined(waiting) +
                 " (istenince hemen yeniden denenir)");
    // Saved before the folder is chosen; a failed save is only logged and does not change the
    // results.
    record.save(record_file);

    // Tesseract reads one folder. The user's is read once it has something
    // the installed one lacks, with the installed packs it needs linked in.
    bool reads_user = false;
    // The choice is made afresh on each run. If the installed folder later gains the pack that
    // only the user's folder had, reading returns to the installed one. When no installed folder
    // is known, an empty list is excluded explicitly, because all_of is true for it.
    if (system) {
        const bool user_adds =
            std::any_of(codes.begin(), codes.end(), [&](const auto& c) { return in_user(c) && !in_system(c); });
        if (user_adds) {
            for (const auto& code : codes)
                if (in_system(code) && !in_user(code)) _mirror_from_system(code);
            // Counted after the linking. With tur and eng installed and deu downloaded, linking
            // both gives 3 against 2 and the user's folder is read; if eng cannot be linked it is
            // 2 against 2, and the installed folder stays.
            const auto user_count = std::count_if(codes.begin(), codes.end(), in_user);
            const auto system_count = std::count_if(codes.begin(), codes.end(), in_system);
            // Switching would lose a language that works now: an installed
            // pack that could not be linked in counts against it.
            reads_user = user_count > system_count;
            if (!reads_user)
                LOG.warning("Dil paketleri kullanıcı klasörüne alınamadı; Tesseract kendi klasörünü okumaya devam ediyor");
        }
    } else {
        // With Tesseract's own folder unknown, only a complete folder of the
        // user's is sure to lose nothing.
        reads_user = !codes.empty() && std::all_of(codes.begin(), codes.end(), in_user);
    }
    // Published only now, after downloads and links are finished, so a reader does not get sent to
    // the user's folder while this run is still filling it for the first time.
    std::lock_guard lock(_mutex);
    _reads_user_dir = reads_user;
    return results;
}

}  // namespace tolvaro::ocr
