/*
 * Helpers for both ends of an exchange: url_encode and build_query prepare request text, while
 * append_header_line collects reply headers that HttpResponse::header later searches.
 */
#include "net/http_client.hpp"

#include <algorithm>
#include <cctype>
#include <string>

// The transport-independent half of the client; http_request() itself lives
// in platform/ (libcurl on Linux, WinHTTP on Windows).
namespace tolvaro::net {

std::string HttpResponse::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        // The sizes must match first, because std::equal reads as many characters of name as key
        // has.
        if (key.size() == name.size() &&
            std::equal(key.begin(), key.end(), name.begin(),
                       [](char a, char b) { return std::tolower((unsigned char)a) == std::tolower((unsigned char)b); }))
            return value;
    }
    return {};
}

bool append_header_line(std::string_view line, HeaderList& headers) {
    // Only the first colon splits the line, so a value may contain more of them.
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    std::string name(line.substr(0, colon));
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
        value.remove_suffix(1);
    headers.emplace_back(std::move(name), std::string(value));
    return true;
}

void fail_too_large(HttpResponse& response, std::size_t limit) {
    response.ok = false;
    response.too_large = true;
    response.error = "reply too large (over " + std::to_string(limit) + " bytes)";
    // Swapping with an empty string frees the memory, which clear() need not do. Status and
    // headers stay.
    std::string().swap(response.body);
}

std::string url_encode(std::string_view text) {
    static const char* HEX = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    // Unsigned bytes keep the HEX index in range: "é" becomes "%C3%A9".
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += HEX[c >> 4];
            out += HEX[c & 15];
        }
    }
    return out;
}

std::string build_query(const HeaderList& params) {
    std::string out;
    for (const auto& [key, value] : params) {
        // Each pair adds at least "=", so out is empty only before the first, even when a key is
        // empty.
        if (!out.empty()) out += '&';
        out += url_encode(key) + '=' + url_encode(value);
    }
    return out;
}

}  // namespace tolvaro::net
