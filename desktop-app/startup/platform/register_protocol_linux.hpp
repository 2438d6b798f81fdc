#pragma once

// The freedesktop form of the scheme's registration: a desktop entry for the
// launcher and the default handler for its MIME type in mimeapps.list. The
// registry keys map onto it: the scheme key is the entry's MimeType line, the
// command key's command line becomes the entry's Exec= and the default.
// Where a system-wide entry of the same name already runs this executable
// (the Debian package's), no per-user entry is written: one would hide the
// package's and outlive its removal.

#include "startup/register_protocol.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tolvaro::register_protocol {

inline constexpr const char* SCHEME_MIME_TYPE = "x-scheme-handler/tolvaro";
// Not "tolvaro.desktop": that is the engine's menu entry, which a per-user
// file of the same name would hide.
inline constexpr const char* HANDLER_DESKTOP_ID = "tolvaro-protocol.desktop";

struct XdgPaths {
    std::string applications_dir;  // $XDG_DATA_HOME/applications
    std::string mimeapps_list;     // $XDG_CONFIG_HOME/mimeapps.list
    // Each of $XDG_DATA_DIRS with /applications, the first the most important.
    std::vector<std::string> system_applications_dirs;
};

// From the environment, read on every call; a relative or empty XDG_DATA_HOME
// or XDG_CONFIG_HOME is ignored for ~/.local/share and ~/.config, relative
// entries of XDG_DATA_DIRS are skipped, and without any absolute one the
// system folders are /usr/local/share and /usr/share.
XdgPaths xdg_paths();

// One argument of an Exec= value that every reader splits back into `arg`.
std::string desktop_exec_arg(std::string_view arg);

// The launcher's desktop entry for the executable at `exe_path`.
std::string handler_desktop_entry(const std::string& exe_path);

// `mimeapps` with `mime_type=desktop_id;` as the only default for that type
// under [Default Applications] (the group is added when missing); every other
// line stays as it was.
std::string with_default_handler(std::string_view mimeapps, std::string_view mime_type,
                                 std::string_view desktop_id);

// A registry that writes the freedesktop form below `paths`.
std::unique_ptr<SchemeRegistry> xdg_registry(XdgPaths paths);

}  // namespace tolvaro::register_protocol
