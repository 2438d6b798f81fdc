/*
 * Turns a request path into a status and a file on disk, and picks a content type from a file's
 * extension. The path is percent-decoded once, split into segments with dots collapsed, and joined
 * to the web root or to one of the extra roots. Both root and result are then resolved through
 * symbolic links and compared component by component, so the decision rests on the real location
 * and not on the request's spelling. The functions share no mutable state.
 */
#include "roles/server/static_files.hpp"

#include "common/utf8_path.hpp"

#include <algorithm>
#include <cctype>
#include <system_error>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace tolvaro::server {
namespace {

// A standard extension table, no charset parameters added.
constexpr std::pair<std::string_view, std::string_view> MIME_TYPES[] = {
    {".html", "text/html"},
    {".htm", "text/html"},
    {".js", "text/javascript"},
    {".mjs", "text/javascript"},
    {".cjs", "text/javascript"},
    {".css", "text/css"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".webmanifest", "application/manifest+json"},
    {".txt", "text/plain"},
    {".md", "text/markdown"},
    {".csv", "text/csv"},
    {".xml", "application/xml"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".svg", "image/svg+xml"},
    {".ico", "image/vnd.microsoft.icon"},
    {".webp", "image/webp"},
    {".avif", "image/avif"},
    {".bmp", "image/bmp"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".ttf", "font/ttf"},
    {".otf", "font/otf"},
    {".wasm", "application/wasm"},
    {".pdf", "application/pdf"},
    {".zip", "application/zip"},
    {".mp3", "audio/mpeg"},
    {".wav", "audio/wav"},
    {".ogg", "audio/ogg"},
    {".mp4", "video/mp4"},
    {".webm", "video/webm"},
};

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// On Windows the preferred separator is a backslash, so "..\" is split there as well; elsewhere
// both tests are the same.
bool is_separator(char c) { return c == '/' || c == static_cast<char>(fs::path::preferred_separator); }

// Empty and "." segments dropped, "name/.." pairs collapsed, leading ".."
// kept (so that the containment check refuses them).
std::vector<std::string> normalised_segments(std::string_view path) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i <= path.size()) {
        std::size_t end = i;
        while (end < path.size() && !is_separator(path[end])) ++end;
        std::string_view seg = path.substr(i, end - i);
        if (seg == "..") {
            // "/a/../../b" yields "..", "b": the first ".." removes "a", the second finds nothing
            // to remove and stays.
            if (!out.empty() && out.back() != "..") out.pop_back();
            else out.emplace_back(seg);
        } else if (!seg.empty() && seg != ".") {
            out.emplace_back(seg);
        }
        i = end + 1;
    }
    return out;
}

// Whole-component prefix test: /srv/web-app-old is not inside /srv/web-app.
bool is_within(const fs::path& file, const fs::path& root) {
    auto f = file.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++f) {
        if (r->empty() && std::next(r) == root.end()) break;  // trailing separator of the root
        // A file path that ends before the root does lies above it, so it is outside.
        if (f == file.end() || *f != *r) return false;
    }
    return true;
}

}  // namespace

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        int hi = -1, lo = -1;
        // Both digits must be present and valid, otherwise the percent sign is copied as it
        // stands: "%2F" gives 2 * 16 + 15 = 47, a slash, while "%2" stays "%2".
        if (text[i] == '%' && i + 2 < text.size()) {
            hi = hex_value(text[i + 1]);
            lo = hex_value(text[i + 2]);
        }
        if (hi >= 0 && lo >= 0) {
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

StaticTarget resolve_static(const fs::path& app_root, std::string_view request_path) {
    std::string decoded = percent_decode(request_path);
    // Checked after decoding, since "%00" becomes a null only then, and system calls would end the
    // path there.
    if (decoded.find('\0') != std::string::npos) return {400, {}};
    if (decoded.empty() || decoded == "/") decoded = "/index.html";

    std::vector<std::string> segments = normalised_segments(decoded);
    fs::path root = app_root / WEB_ROOT;
    std::size_t first = 0;
    if (!segments.empty() &&
        std::find(std::begin(EXTRA_STATIC_ROOTS), std::end(EXTRA_STATIC_ROOTS), segments.front()) !=
            std::end(EXTRA_STATIC_ROOTS)) {
        // The first segment already names this root, so joining starts at the second.
        root = app_root / utf8_path(segments.front());
        first = 1;
    }
    fs::path relative;
    for (std::size_t i = first; i < segments.size(); ++i) relative /= utf8_path(segments[i]);

    std::error_code ec;
    fs::path resolved_root = fs::weakly_canonical(root, ec);
    if (ec) return {404, {}};
    // Accepts a path whose tail does not exist; a link inside the root that leads out of it
    // resolves outside and gets 403.
    fs::path resolved = fs::weakly_canonical(root / relative, ec);
    if (ec) return {404, {}};
    if (!is_within(resolved, resolved_root)) return {403, {}};
    // Directories and missing files both end here as 404; no index page is looked up for a
    // subfolder.
    if (!fs::is_regular_file(resolved, ec)) return {404, {}};
    return {200, resolved};
}

std::string_view mime_type_for(const fs::path& file) {
    std::u8string wide = file.extension().u8string();
    std::string ext(wide.begin(), wide.end());
    // Lower-cased because the table is: ".PNG" matches ".png".
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    for (const auto& [known, type] : MIME_TYPES)
        if (known == ext) return type;
    return "application/octet-stream";
}

}  // namespace tolvaro::server
