/*
 * Decides where the dictionary lives: reads the saved choice, tidies and checks a new one, tests a
 * cloud project over HTTP and saves what passed. backend_from_json parses both the web request and
 * the file, so both obey the same rules. BackendChoice loads the file once, while it is built;
 * choose then parses, checks, writes the file and replaces _stored, in that order. current hands
 * out _stored, or asks the fallback while there is none. _choose_mutex lets one choice run at a
 * time, while _mutex is held just long enough to touch _stored.
 */
#include "roles/server/backend_choice.hpp"

#include "common/supabase_config.hpp"
#include "common/logging.hpp"
#include "common/utf8_path.hpp"
#include "net/http_client.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string_view>
#include <system_error>

namespace fs = std::filesystem;

namespace tolvaro::server {
namespace {

const logging::Logger LOG("backend");

using Json = nlohmann::json;

// The result is a view into the caller's text, not a copy, so that text must outlive it.
std::string_view trimmed(std::string_view text) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && space(text.front())) text.remove_prefix(1);
    while (!text.empty() && space(text.back())) text.remove_suffix(1);
    return text;
}

std::string lower(std::string_view text) {
    std::string out(text);
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // a plain char can hold for bytes from 0x80 up.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// Rejects spaces, control characters, DEL and each byte of a non-ASCII letter. An empty text
// passes, so callers test for that first.
bool visible_ascii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](unsigned char c) { return c > 0x20 && c < 0x7f; });
}

// The project's base URL in its tidy form, or nothing with `failure` set.
std::optional<std::string> tidy_project_url(std::string_view raw, std::string& failure) {
    std::string_view text = trimmed(raw);
    if (text.empty()) return failure = "Proje adresi boş.", std::nullopt;
    if (text.size() > MAX_PROJECT_URL_BYTES) return failure = "Proje adresi çok uzun.", std::nullopt;
    if (!visible_ascii(text) || text.find('\\') != std::string_view::npos)
        return failure = "Proje adresinde boşluk ya da geçersiz bir karakter var.", std::nullopt;
    // Without "://" this takes the whole text as the scheme; the next test looks for the separator
    // first and refuses it. Past that test, scheme.size() + 3 is a valid offset.
    std::string scheme = lower(text.substr(0, text.find("://")));
    if (text.find("://") == std::string_view::npos || (scheme != "http" && scheme != "https"))
        return failure = "Proje adresi http:// ya da https:// ile başlamalı.", std::nullopt;
    std::string_view rest = text.substr(scheme.size() + 3);
    std::size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    // substr(npos) would throw, so an address without a slash gets its empty path explicitly.
    std::string path(slash == std::string_view::npos ? std::string_view() : rest.substr(slash));
    // Colon and brackets admit a port and an IPv6 literal. '@' is missing, which refuses
    // "user:pass@host", and so is '?', which catches a query that follows the host with no slash
    // between.
    auto host_char = [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '.' || c == ':' || c == '[' || c == ']'; };
    // No credentials, query or fragment: the check and the clients append
    // their own paths to this base.
    if (authority.empty() || !std::all_of(authority.begin(), authority.end(), host_char) ||
        path.find_first_of("?#") != std::string::npos)
        return failure = "Proje adresi projenin kök adresi olmalı (örneğin https://abcd.supabase.co).", std::nullopt;
    while (!path.empty() && path.back() == '/') path.pop_back();
    // The dashboard also shows the REST address; both name the same project.
    if (lower(path).ends_with("/rest/v1")) path.resize(path.size() - 8);
    while (!path.empty() && path.back() == '/') path.pop_back();
    // Host names ignore case but paths may not, so the path keeps the case it was typed in.
    return scheme + "://" + lower(authority) + path;
}

// Trims the ends and otherwise leaves the key as it was typed: a bad character inside is refused,
// not removed. The length limit applies after trimming.
std::optional<std::string> tidy_anon_key(std::string_view raw, std::string& failure) {
    std::string_view key = trimmed(raw);
    if (key.empty()) return failure = "Projenin anon (public) anahtarı boş.", std::nullopt;
    if (key.size() > MAX_ANON_KEY_BYTES) return failure = "Anahtar çok uzun.", std::nullopt;
    // It travels in a header: nothing that could end or split one.
    if (!visible_ascii(key)) return failure = "Anahtarda boşluk ya da geçersiz bir karakter var.", std::nullopt;
    return std::string(key);
}

// "https://abcd.supabase.co" of a base URL, for messages.
std::string origin_of(const std::string& url) {
    // The search for the slash starts behind "://", or it would stop inside the scheme. With no
    // slash after the host, end is npos and substr keeps the whole address.
    std::size_t start = url.find("://");
    std::size_t end = start == std::string::npos ? std::string::npos : url.find('/', start + 3);
    return url.substr(0, end);
}

std::string redacted(std::string text, const std::string& secret) {
    if (secret.empty()) return text;
    for (std::size_t at; (at = text.find(secret)) != std::string::npos;) text.replace(at, secret.size(), "***");
    return text;
}

// Text from the peer for a message: printable ASCII, bounded.
std::string shown(std::string_view text, std::size_t limit = 200) {
    std::string out;
    for (unsigned char c : text.substr(0, limit)) out += (c >= 0x20 && c < 0x7f) ? static_cast<char>(c) : '?';
    if (text.size() > limit) out += "...";
    return out;
}

// The PostgREST error code of a reply body, or "".
std::string error_code_of(const std::string& body) {
    // With exceptions off, a body that is not JSON gives a discarded value, which is not an object
    // either, so an HTML error page simply has no code.
    Json parsed = Json::parse(body, nullptr, false);
    if (!parsed.is_object()) return {};
    auto it = parsed.find("code");
    return it != parsed.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// One table's probe: nothing when the table is there.
std::optional<BackendOutcome> probe_table(const Backend& cloud, const std::string& table) {
    net::HttpRequest request;
    // limit=0 asks for no rows, so a table that may be read answers with an empty list however
    // large it is.
    request.url = cloud.url + "/rest/v1/" + table + "?select=*&limit=0";
    request.headers = {{"apikey", cloud.anon_key}, {"Accept", "application/json"}};
    request.timeout_seconds = PROJECT_CHECK_TIMEOUT_SECONDS;
    request.connect_timeout_seconds = PROJECT_CONNECT_TIMEOUT_SECONDS;
    // The key goes nowhere but the project the user named.
    request.follow_redirects = false;
    std::string body;
    bool too_big = false;
    // A chunk that would take the body past the limit is not stored; `!(too_big = true)` sets the
    // flag and returns false in one go.
    request.on_data = [&](std::string_view data) {
        if (body.size() + data.size() > MAX_CHECK_REPLY_BYTES) return !(too_big = true);
        body.append(data);
        return true;
    };
    net::HttpResponse response = net::http_request(request);
    const std::string where = origin_of(cloud.url);
    const std::string query = "\"" + table + "\" sorgusu";
    // Tested before response.ok, so an oversized reply gets its own message whatever the client
    // reports for it.
    if (too_big) return BackendOutcome{502, "Projenin yanıtı çok büyük (" + query + ")."};
    if (!response.ok) {
        // A timeout is told apart as 504, while other transport failures become 502. The cast
        // makes the message say "8" and not "8.000000".
        if (response.timed_out)
            return BackendOutcome{504, "Proje " + std::to_string(static_cast<int>(PROJECT_CHECK_TIMEOUT_SECONDS)) +
                                           " saniye içinde yanıt vermedi (" + where + ")."};
        // The key is masked before the text is shortened: a cut at 200 bytes could leave part of
        // the key, which redacted would no longer find.
        return BackendOutcome{502, "Projeye ulaşılamadı (" + where + "): " + shown(redacted(response.error, cloud.anon_key))};
    }
    const long status = response.status;
    const std::string code = error_code_of(body);
    if (status >= 200 && status <= 299) {
        // Any web server answers 200 somewhere; the REST interface answers a list.
        if (Json::parse(body, nullptr, false).is_array()) return std::nullopt;
        return BackendOutcome{422, "Bu adres bir Supabase projesi gibi yanıt vermiyor (" + query + ": liste gelmedi)."};
    }
    // Redirects show up here because the request does not follow them. The target is named in the
    // message so the user can see where the address leads.
    if (status >= 300 && status <= 399) {
        std::string location = shown(redacted(response.header("location"), cloud.anon_key));
        return BackendOutcome{422, "Proje adresi başka bir adrese yönlendiriyor" +
                                       (location.empty() ? std::string() : " (" + location + ")") +
                                       "; projenin kendi adresini girin."};
    }
    // The schema grants its tables to signed-in users only, so the anon role
    // is refused with permission denied (42501): the table exists.
    if ((status == 401 || status == 403) && code == "42501") return std::nullopt;
    // A 401 or 403 with code 42501 has already passed as an existing table, so what arrives here
    // is a refusal for another reason, reported as a wrong key.
    if (status == 401 || status == 403)
        return BackendOutcome{422, "Proje anahtarı kabul etmedi (HTTP " + std::to_string(status) +
                                       "): projenin anon (public) anahtarını girin."};
    // An error code in the body means the REST interface itself answered, so the project is there
    // and the table is not. A 404 without one comes from something else and gets the message
    // below.
    if (status == 404 && !code.empty())
        return BackendOutcome{422, "Projede \"" + table +
                                       "\" tablosu yok: backend/schema.sql bu projeye uygulanmamış. SQL "
                                       "düzenleyicisinde ya da psql -f ile uygulayıp yeniden deneyin."};
    if (status == 404)
        return BackendOutcome{422, "Bu adres bir Supabase projesi gibi yanıt vermiyor (" + query + ": HTTP 404)."};
    // What is left, such as a 500 or a 429, says nothing about the table, so it is reported as 502
    // and not as the user's mistake.
    return BackendOutcome{502, "Proje beklenmeyen bir yanıt verdi (" + query + ": HTTP " + std::to_string(status) + ")."};
}

// "20260120-134501" in UTC, for the name a damaged file is kept under.
std::string file_stamp() {
    using namespace std::chrono;
    auto now = system_clock::now();
    // Flooring to days gives the UTC date, and the rest, now - day, is the time since midnight.
    auto day = floor<days>(now);
    year_month_day date{day};
    hh_mm_ss time{floor<seconds>(now - day)};
    char text[32];
    std::snprintf(text, sizeof text, "%04d%02u%02u-%02d%02d%02d", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()));
    return text;
}

std::string temp_suffix() {
    // Random, so that a leftover temporary file or one from another process is very unlikely to
    // have the same name.
    std::random_device rd;
    std::ostringstream s;
    s << ".tmp-" << std::hex << rd() << rd();
    return s.str();
}

}  // namespace

// The ordered type keeps "mode" first in the file. A local backend writes neither url nor
// anon_key, and backend_from_json does not ask for them in that case.
nlohmann::ordered_json Backend::to_json() const {
    nlohmann::ordered_json out;
    if (mode == Mode::local) {
        out["mode"] = "local";
    } else {
        out["mode"] = "cloud";
        out["url"] = url;
        out["anon_key"] = anon_key;
    }
    return out;
}

std::optional<Backend> backend_from_json(const nlohmann::json& value, std::string& failure) {
    // A value that is not an object takes the end iterator, so the test below covers a wrong type,
    // a missing mode and an unknown one. That test must compare with end() before it dereferences.
    auto mode = value.is_object() ? value.find("mode") : value.end();
    if (mode == value.end() || !mode->is_string() || (*mode != "local" && *mode != "cloud")) {
        failure = "Geçersiz istek: \"mode\" alanı \"local\" ya da \"cloud\" olmalı.";
        return std::nullopt;
    }
    if (*mode == "local") return Backend{};
    // A missing field and one that is not a string both become "", which the tidy functions refuse
    // with their own message for an empty value.
    auto text_of = [&](const char* name) {
        auto it = value.find(name);
        return it != value.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    // The tidy functions look at the temporary string through a view but return a string of their
    // own, so nothing points into it after the call.
    std::optional<std::string> url = tidy_project_url(text_of("url"), failure);
    if (!url) return std::nullopt;
    std::optional<std::string> key = tidy_anon_key(text_of("anon_key"), failure);
    if (!key) return std::nullopt;
    return Backend{Backend::Mode::cloud, std::move(*url), std::move(*key)};
}

Backend deployment_backend() {
    std::string url = supabase_config::SUPABASE_URL();
    std::string key = supabase_config::SUPABASE_ANON_KEY();
    if (url.empty() || key.empty()) return Backend{};
    return Backend{Backend::Mode::cloud, std::move(url), std::move(key)};
}

BackendOutcome check_project(const Backend& cloud) {
    // Stops at the first table that is refused: a project that never answers costs one timeout of
    // 8 seconds, not four.
    for (const char* table : PROJECT_TABLES)
        if (auto refused = probe_table(cloud, table)) return *refused;
    return {};
}

BackendChoice::BackendChoice(std::optional<fs::path> folder, std::string folder_error,
                             std::function<Backend()> fallback, ProjectCheck check)
    : _folder(std::move(folder)),
      _folder_error(std::move(folder_error)),
      _fallback(std::move(fallback)),
      _check(std::move(check)) {
    // Called from the body, when all members are built, because _load uses _folder and _mutex and
    // sets _stored.
    _load();
}

// Needs a folder: _load and choose both test _folder before they get here.
fs::path BackendChoice::_file() const { return *_folder / BACKEND_FILE_NAME; }

Backend BackendChoice::current() const {
    {
        std::lock_guard lock(_mutex);
        // Returns a copy made under the lock. The fallback below runs after the lock is released
        // and is asked again on each call until a choice is stored.
        if (_stored) return *_stored;
    }
    return _fallback();
}

void BackendChoice::_load() {
    if (!_folder) return;
    const fs::path path = _file();
    std::error_code ec;
    // A missing file is the normal first start and ends quietly. If exists itself fails, the code
    // goes on, so the failed read gets reported.
    if (!fs::exists(path, ec) && !ec) return;

    std::string failure;
    std::ifstream in(path, std::ios::binary);
    std::string text;
    if (in) {
        // One byte more than allowed: a file of exactly 16384 bytes fits, while a larger one fills
        // all 16385 and is caught by the size test without being read whole.
        text.resize(MAX_BACKEND_FILE_BYTES + 1);
        in.read(text.data(), static_cast<std::streamsize>(text.size()));
        text.resize(static_cast<std::size_t>(in.gcount()));
    }
    // A file shorter than the buffer sets both the fail and the end-of-file bit, which is the
    // normal case. Failure without end of file means it could not be opened or read.
    if (!in && !in.eof()) {
        failure = "okunamıyor";
    } else if (text.size() > MAX_BACKEND_FILE_BYTES) {
        failure = "çok büyük";
    } else {
        Json parsed = Json::parse(text, nullptr, false);
        std::string why;
        if (parsed.is_discarded()) failure = "geçerli JSON değil";
        else if (std::optional<Backend> backend = backend_from_json(parsed, why)) {
            std::lock_guard lock(_mutex);
            _stored = std::move(*backend);
            return;
        } else failure = why;
    }
    // Windows refuses to rename a file that is still open in a stream, so it is closed before the
    // move.
    in.close();

    // Kept under another name for the user to look at; the default holds
    // until a new choice is made.
    fs::path aside = path;
    aside += ".corrupt-" + file_stamp();
    // Two damaged files within one second would get the same name, and rename could replace the
    // first. The second therefore ends in "-1", the next in "-2".
    for (int n = 1; fs::exists(aside, ec); ++n) {
        aside = path;
        aside += ".corrupt-" + file_stamp() + "-" + std::to_string(n);
    }
    fs::rename(path, aside, ec);
    std::string kept = ec ? "yerinde bırakıldı (taşınamadı: " + ec.message() + ")" : utf8_string(aside) + " olarak saklandı";
    LOG.warning("Sözlük seçimi dosyası bozuk (" + failure + "): " + utf8_string(path) + " " + kept +
                "; varsayılan kullanılıyor.");
}

// Writes a temporary file beside the target and renames it over, so a failed write leaves the old
// backend.json as it was. Returns an empty text on success, else the reason.
std::string BackendChoice::_write(const Backend& backend) const {
    const fs::path target = _file();
    fs::path temp = target;
    temp += temp_suffix();
    std::error_code ec;
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        if (!out) return utf8_string(temp) + " oluşturulamadı";
        // Owner only, set before the key is written into it.
        fs::permissions(temp, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
        out << backend.to_json().dump(2) << '\n';
        // Closed by hand because buffered data may be written only now: a full disk shows in the
        // stream state after close, and the destructor would swallow it.
        out.close();
        // ec still holds the result of fs::permissions, so a file that could not be restricted to
        // its owner is removed as well.
        if (!out || ec) {
            fs::remove(temp, ec);
            return utf8_string(temp) + " yazılamadı";
        }
    }
    fs::rename(temp, target, ec);
    if (ec) {
        // The message is taken first, because fs::remove overwrites ec.
        std::string why = ec.message();
        fs::remove(temp, ec);
        return utf8_string(target) + " yerine yazılamadı: " + why;
    }
    return {};
}

BackendOutcome BackendChoice::choose(const nlohmann::json& request) {
    std::string failure;
    std::optional<Backend> wanted = backend_from_json(request, failure);
    if (!wanted) return {400, failure};

    // Held through check, write and store, so two choices cannot leave the file with one and
    // memory with the other. current does not take this lock and never waits for the network
    // check.
    std::lock_guard choosing(_choose_mutex);
    if (wanted->mode == Backend::Mode::cloud) {
        BackendOutcome checked = _check(*wanted);
        if (!checked.ok()) {
            LOG.warning("Bulut projesi kabul edilmedi (" + wanted->url + "): " + checked.message);
            return checked;
        }
    }
    // A local choice needs the folder too. Asked after the check, so a refused project reports its
    // own reason first.
    if (!_folder) return {500, "Seçim kaydedilemedi: kullanıcı veri klasörü yok (" + _folder_error + ")."};
    if (std::string failed = _write(*wanted); !failed.empty()) {
        LOG.error("Sözlük seçimi kaydedilemedi: " + failed);
        return {500, "Seçim kaydedilemedi: " + failed + "."};
    }
    {
        std::lock_guard lock(_mutex);
        // Memory changes after the file has been written, so a failed write leaves the old choice
        // in force.
        _stored = *wanted;
    }
    LOG.info(wanted->mode == Backend::Mode::local ? std::string("Sözlük artık bu bilgisayarda.")
                                                  : "Sözlük artık bulutta: " + wanted->url);
    return {};
}

}  // namespace tolvaro::server
