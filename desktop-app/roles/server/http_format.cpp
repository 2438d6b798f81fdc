/*
 * Builds small pieces of text for the HTTP server: JSON bodies, date stamps, reason phrases,
 * log-friendly text and error pages. json_text leaves the recursion to append_json, and error_page
 * takes its wording from reason_phrase. Both time functions read one cache, which is refreshed
 * under a lock when the second changes.
 */
#include "roles/server/http_format.hpp"

#include <array>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace tolvaro::server {
namespace {

// Indexed by tm_mon, which starts at 0. The names are fixed because HTTP dates need the English
// ones, while strftime follows the locale.
constexpr std::array<const char*, 12> MONTHS = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<const char*, 7> WEEKDAYS = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

// Puts a space after each comma and colon, which dump's compact form lacks: {"a": 1, "b": [1, 2]}
// and not {"a":1,"b":[1,2]}.
void append_json(std::string& out, const nlohmann::ordered_json& value) {
    if (value.is_object()) {
        out += '{';
        bool first = true;
        for (const auto& [key, item] : value.items()) {
            if (!first) out += ", ";
            first = false;
            // Dumping the key as a JSON value quotes and escapes it. The replace handler turns
            // invalid UTF-8 into U+FFFD, where the default would throw.
            out += nlohmann::ordered_json(key).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
            out += ": ";
            append_json(out, item);
        }
        out += '}';
    } else if (value.is_array()) {
        out += '[';
        bool first = true;
        for (const auto& item : value) {
            if (!first) out += ", ";
            first = false;
            append_json(out, item);
        }
        out += ']';
    } else {
        out += value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
}

// std::gmtime and std::localtime share one static buffer, and the local
// time zone is looked up on every call: both stamps are made once a second
// under one lock and copied out.
struct TimeStamps {
    // No normal clock reading is -1, so the first call fills the cache.
    std::time_t second = -1;
    std::string http_date;
    std::string log_stamp;
};

TimeStamps current_stamps() {
    static std::mutex stamp_mutex;
    static TimeStamps cached;
    std::time_t now = std::time(nullptr);
    std::lock_guard lock(stamp_mutex);
    if (now != cached.second) {
        char buf[64];
        const std::tm* utc = std::gmtime(&now);
        // Copied at once, since the localtime call below may reuse the same buffer. If the
        // conversion fails, the zeroed tm still gives valid indexes into both name tables.
        std::tm u = utc ? *utc : std::tm{};
        std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", WEEKDAYS[u.tm_wday], u.tm_mday,
                      MONTHS[u.tm_mon], u.tm_year + 1900, u.tm_hour, u.tm_min, u.tm_sec);
        cached.http_date = buf;
        const std::tm* local = std::localtime(&now);
        std::tm l = local ? *local : std::tm{};
        std::snprintf(buf, sizeof buf, "%02d/%s/%04d %02d:%02d:%02d", l.tm_mday, MONTHS[l.tm_mon], l.tm_year + 1900,
                      l.tm_hour, l.tm_min, l.tm_sec);
        cached.log_stamp = buf;
        cached.second = now;
    }
    return cached;
}

}  // namespace

std::string json_text(const nlohmann::ordered_json& value) {
    std::string out;
    append_json(out, value);
    return out;
}

std::string http_date_now() { return current_stamps().http_date; }

std::string log_timestamp_now() { return current_stamps().log_stamp; }

std::string_view reason_phrase(int status) {
    switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Payload Too Large";
    case 422: return "Unprocessable Content";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    // An unknown status has no phrase; error_page then shows the number alone.
    default: return "";
    }
}

std::string printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // Unsigned, so bytes from 0x80 up are not taken for negative values below 0x20: UTF-8 letters
    // pass unchanged, while a newline becomes the four characters \x0a.
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Just the number and a fixed phrase go into the page, so nothing in it needs HTML escaping.
std::string error_page(int status) {
    std::string code = std::to_string(status);
    std::string reason(reason_phrase(status));
    return "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n<title>" + code + " " + reason +
           "</title>\n</head>\n<body>\n<h1>" + code + " " + reason + "</h1>\n</body>\n</html>\n";
}

}  // namespace tolvaro::server
