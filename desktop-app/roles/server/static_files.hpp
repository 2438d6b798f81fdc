#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tolvaro::server {

// Where a static request leads: 200 with the file to send, or the status of
// the standard error reply (400 for a path that cannot name a file, 403 for
// one outside its root, 404 for a missing file or a folder).
struct StaticTarget {
    int status = 404;
    std::filesystem::path file;
};

// The web root's sibling folders served under their own first path segment.
inline constexpr std::string_view EXTRA_STATIC_ROOTS[] = {"shared", "assets"};
inline constexpr std::string_view WEB_ROOT = "web-app";

// %XX escapes decoded to bytes; malformed escapes stay as they are.
std::string percent_decode(std::string_view text);

// Maps the path component of a request target to a file under `app_root`,
// with every symbolic link and ".." resolved before the containment check.
StaticTarget resolve_static(const std::filesystem::path& app_root, std::string_view request_path);

// The content type for a file name by its extension (letter case ignored);
// "application/octet-stream" when unknown.
std::string_view mime_type_for(const std::filesystem::path& file);

}  // namespace tolvaro::server
