#include "roles/server/http_format.hpp"

#include <array>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace tolvaro::server {
namespace {

constexpr std::array<const char*, 12> MONTHS = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<const char*, 7> WEEKDAYS = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

void append_json(std::string& out, const nlohmann::ordered_json& value) {
    if (value.is_object()) {
        out += '{';
        bool first = true;
        for (const auto& [key, item] : value.items()) {
            if (!first) out += ", ";
            first = false;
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

// std::gmtime and std::localtime share one static buffer; the lock makes them
// safe across request threads without platform-specific *_r/*_s variants.
std::tm broken_down_now(bool local) {
    static std::mutex time_mutex;
    std::time_t now = std::time(nullptr);
    std::lock_guard lock(time_mutex);
    const std::tm* tm = local ? std::localtime(&now) : std::gmtime(&now);
    return tm ? *tm : std::tm{};
}

}  // namespace

std::string json_text(const nlohmann::ordered_json& value) {
    std::string out;
    append_json(out, value);
    return out;
}

std::string http_date_now() {
    std::tm tm = broken_down_now(false);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", WEEKDAYS[tm.tm_wday], tm.tm_mday,
                  MONTHS[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

std::string log_timestamp_now() {
    std::tm tm = broken_down_now(true);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%02d/%s/%04d %02d:%02d:%02d", tm.tm_mday, MONTHS[tm.tm_mon], tm.tm_year + 1900,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

std::string_view reason_phrase(int status) {
    switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 408: return "Request Timeout";
    case 413: return "Payload Too Large";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return "";
    }
}

std::string printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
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

std::string error_page(int status) {
    std::string code = std::to_string(status);
    std::string reason(reason_phrase(status));
    return "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n<title>" + code + " " + reason +
           "</title>\n</head>\n<body>\n<h1>" + code + " " + reason + "</h1>\n</body>\n</html>\n";
}

}  // namespace tolvaro::server
