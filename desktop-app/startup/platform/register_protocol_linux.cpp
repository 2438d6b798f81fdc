#include "startup/platform/register_protocol_linux.hpp"

#include "startup/runtime_paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

namespace tolvaro::register_protocol {
namespace {

namespace fs = std::filesystem;

// Both files are a few hundred bytes; a much larger one is not what it claims to be.
constexpr std::size_t MAX_FILE_BYTES = 1 << 20;
constexpr std::string_view DEFAULT_GROUP = "[Default Applications]";
constexpr std::string_view ENTRY_GROUP = "[Desktop Entry]";
// protocol_command_for's form around the executable's path.
constexpr std::string_view COMMAND_HEAD = "\"";
constexpr std::string_view COMMAND_TAIL = "\" --protocol \"%1\"";
// Characters that put an Exec= argument in double quotes.
constexpr std::string_view EXEC_RESERVED = " \t\n\"'\\><~|&;$*?#()`";
constexpr mode_t NEW_FILE_MODE = 0644;

bool fail(std::string* error, std::string text) {
    if (error) *error = std::move(text);
    return false;
}

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

std::string_view trim_blanks(std::string_view s) {
    const auto first = s.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

// A line without its line break (and the \r of CRLF files) and outer blanks.
std::string_view line_content(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    return trim_blanks(line);
}

std::string_view line_break(std::string_view line) {
    if (line.ends_with("\r\n")) return "\r\n";
    if (line.ends_with('\n')) return "\n";
    return {};
}

// The key of a "key=value" line; blanks around "=" do not count.
std::string_view key_of(std::string_view content) {
    const auto eq = content.find('=');
    return eq == std::string_view::npos ? std::string_view() : trim_blanks(content.substr(0, eq));
}

// Calls `visit(line)` for every line of `text`, each with its line break.
template <typename Visit>
void for_each_line(std::string_view text, Visit visit) {
    while (!text.empty()) {
        const auto nl = text.find('\n');
        const auto end = nl == std::string_view::npos ? text.size() : nl + 1;
        visit(text.substr(0, end));
        text.remove_prefix(end);
    }
}

bool valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t extra = 0;
        char32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            extra = 1, cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2, cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3, cp = c & 0x07;
        } else {
            return false;
        }
        if (i + extra >= s.size()) return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
        static constexpr char32_t MIN_FOR_LENGTH[] = {0, 0x80, 0x800, 0x10000};
        if (cp < MIN_FOR_LENGTH[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += extra + 1;
    }
    return true;
}

// Why a desktop entry cannot name `exe`, or "" when it can.
std::string unnamable_reason(const std::string& exe) {
    if (exe.empty()) return "the executable's path is unknown";
    for (char c : exe)
        // The path is not echoed: a line break in it would forge log lines.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            return "the executable's path holds a control character, which a desktop entry cannot name";
    if (!valid_utf8(exe)) return "the executable's path is not UTF-8, which a desktop entry must be: " + exe;
    if (exe.front() != '/') return "the executable's path is not absolute: " + exe;
    if (exe.find('=') != std::string::npos) return "a desktop entry's Exec= cannot name a program with '=': " + exe;
    return "";
}

std::optional<std::string> exe_of_command(const std::string& command) {
    if (command.size() < COMMAND_HEAD.size() + COMMAND_TAIL.size() || !command.starts_with(COMMAND_HEAD) ||
        !command.ends_with(COMMAND_TAIL))
        return std::nullopt;
    return command.substr(COMMAND_HEAD.size(), command.size() - COMMAND_HEAD.size() - COMMAND_TAIL.size());
}

std::string handler_exec(const std::string& exe_path) { return desktop_exec_arg(exe_path) + " --protocol %u"; }

class Fd {
public:
    explicit Fd(int fd) : _fd(fd) {}
    ~Fd() {
        if (_fd >= 0) ::close(_fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return _fd; }
    int release() { return std::exchange(_fd, -1); }

private:
    int _fd;
};

struct FileState {
    enum class Kind { missing, regular, other } kind = Kind::missing;
    std::string text;
    mode_t mode = NEW_FILE_MODE;
};

// Reads `path` when it is a regular file (following links). Anything else is
// never opened: a FIFO would block, a device might act on being opened.
bool read_existing(const std::string& path, FileState* state, std::string* error) {
    struct stat before{};
    if (::stat(path.c_str(), &before) != 0) {
        if (errno == ENOENT) {
            state->kind = FileState::Kind::missing;
            return true;
        }
        if (errno == ELOOP) {
            state->kind = FileState::Kind::other;
            return true;
        }
        return fail(error, "cannot inspect " + path + ": " + errno_text(errno));
    }
    if (!S_ISREG(before.st_mode)) {
        state->kind = FileState::Kind::other;
        return true;
    }
    // Non-blocking and checked again, in case something else took its place meanwhile.
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (fd.get() < 0) return fail(error, "cannot open " + path + ": " + errno_text(errno));
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return fail(error, "cannot inspect " + path + ": " + errno_text(errno));
    if (!S_ISREG(st.st_mode)) {
        state->kind = FileState::Kind::other;
        return true;
    }
    if (static_cast<std::size_t>(st.st_size) > MAX_FILE_BYTES)
        return fail(error, path + " is larger than " + std::to_string(MAX_FILE_BYTES) + " bytes");
    state->kind = FileState::Kind::regular;
    state->mode = st.st_mode & 07777;
    state->text.clear();
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(error, "cannot read " + path + ": " + errno_text(errno));
        if (n == 0) break;
        state->text.append(buffer, static_cast<std::size_t>(n));
        if (state->text.size() > MAX_FILE_BYTES)
            return fail(error, path + " is larger than " + std::to_string(MAX_FILE_BYTES) + " bytes");
    }
    return true;
}

// Writes a fresh file beside `path` and renames it over `path`: readers see the
// old or the new file, never a part, and a link at `path` is replaced, not
// written through.
bool replace_file(const std::string& path, const std::string& text, mode_t mode, std::string* error) {
    const fs::path target(path);
    std::string temp = (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
    Fd fd(::mkostemp(temp.data(), O_CLOEXEC));
    if (fd.get() < 0) return fail(error, "cannot create a file beside " + path + ": " + errno_text(errno));
    auto give_up = [&](const std::string& what) {
        const int err = errno;
        ::close(fd.release());
        ::unlink(temp.c_str());
        return fail(error, what + " " + path + ": " + errno_text(err));
    };
    for (std::size_t done = 0; done < text.size();) {
        const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return give_up("cannot write");
        done += static_cast<std::size_t>(n);
    }
    if (::fchmod(fd.get(), mode) != 0 || ::fsync(fd.get()) != 0) return give_up("cannot write");
    if (::close(fd.release()) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        return fail(error, "cannot write " + path + ": " + errno_text(err));
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        return fail(error, "cannot replace " + path + ": " + errno_text(err));
    }
    return true;
}

bool make_dirs(const fs::path& dir, std::string* error) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fail(error, "cannot create " + dir.string() + ": " + ec.message());
    return true;
}

// The Exec= value of the [Desktop Entry] group, or nothing.
std::optional<std::string> entry_exec(std::string_view entry) {
    bool in_entry = false;
    std::optional<std::string> exec;
    for_each_line(entry, [&](std::string_view line) {
        if (exec) return;
        const auto content = line_content(line);
        if (content.starts_with('[')) {
            in_entry = content == ENTRY_GROUP;
        } else if (in_entry && key_of(content) == "Exec") {
            exec = std::string(trim_blanks(content.substr(content.find('=') + 1)));
        }
    });
    return exec;
}

class XdgSchemeRegistry final : public SchemeRegistry {
public:
    explicit XdgSchemeRegistry(XdgPaths paths) : _paths(std::move(paths)) {}

    bool available() const override { return true; }

    bool write_key(const std::string& key, const std::vector<RegistryValue>& values, std::string* error) override {
        // The scheme key's description and marker have no counterpart beyond
        // the entry's MimeType line, written with the command.
        if (key == SCHEME_KEY) return true;
        if (key != COMMAND_KEY) return fail(error, "no freedesktop form for HKCU\\" + key);
        for (const auto& value : values) {
            if (!value.name.empty()) continue;
            const auto exe = exe_of_command(value.data);
            if (!exe) return fail(error, "unexpected command line: " + value.data);
            return register_handler(*exe, error);
        }
        return true;
    }

private:
    bool register_handler(const std::string& exe, std::string* error) {
        if (auto reason = unnamable_reason(exe); !reason.empty()) return fail(error, reason);
        // The default names the entry by its name, so it finds the system-wide
        // one as well; after that one is removed, readers skip the default.
        if (system_entry_runs(exe)) return remove_own_entry(exe, error) && set_default(error);
        // The entry first: a default naming a missing entry would leave links unhandled.
        return write_entry(exe, error) && set_default(error);
    }

    // Whether the system-wide entry that readers find under our name (the
    // first system folder holding one) starts `exe`.
    bool system_entry_runs(const std::string& exe) const {
        for (const auto& dir : _paths.system_applications_dirs) {
            FileState entry;
            std::string ignored;
            // An unreadable one is not ours to judge; readers would skip it too.
            if (!read_existing((fs::path(dir) / HANDLER_DESKTOP_ID).string(), &entry, &ignored)) continue;
            if (entry.kind == FileState::Kind::missing) continue;
            return entry.kind == FileState::Kind::regular && entry_exec(entry.text) == handler_exec(exe);
        }
        return false;
    }

    // A per-user entry that starts `exe` as the system-wide one does is what
    // an earlier start wrote; it would dangle once the package is removed.
    // Any other entry of that name (another build's, the user's own) stays.
    bool remove_own_entry(const std::string& exe, std::string* error) {
        const std::string path = (fs::path(_paths.applications_dir) / HANDLER_DESKTOP_ID).string();
        FileState current;
        if (!read_existing(path, &current, error)) return false;
        if (current.kind != FileState::Kind::regular || entry_exec(current.text) != handler_exec(exe)) return true;
        if (::unlink(path.c_str()) != 0 && errno != ENOENT)
            return fail(error, "cannot remove " + path + ": " + errno_text(errno));
        return true;
    }

    bool write_entry(const std::string& exe, std::string* error) {
        if (!make_dirs(_paths.applications_dir, error)) return false;
        const std::string path = (fs::path(_paths.applications_dir) / HANDLER_DESKTOP_ID).string();
        FileState current;
        if (!read_existing(path, &current, error)) return false;
        // Rewritten only when it names another command; an up-to-date entry is not touched.
        if (current.kind == FileState::Kind::regular && entry_exec(current.text) == handler_exec(exe)) return true;
        return replace_file(path, handler_desktop_entry(exe), NEW_FILE_MODE, error);
    }

    bool set_default(std::string* error) {
        std::string path = _paths.mimeapps_list;
        std::error_code ec;
        // A linked mimeapps.list (a dotfiles checkout, say) is edited where it
        // lies, so the link keeps working.
        if (fs::is_symlink(fs::symlink_status(path, ec))) {
            const fs::path resolved = fs::canonical(path, ec);
            if (ec) return fail(error, "cannot follow the link " + path + ": " + ec.message());
            path = resolved.string();
        } else if (!make_dirs(fs::path(path).parent_path(), error)) {
            return false;
        }
        FileState current;
        if (!read_existing(path, &current, error)) return false;
        if (current.kind == FileState::Kind::other) return fail(error, path + " is not a regular file");
        std::string updated = with_default_handler(current.text, SCHEME_MIME_TYPE, HANDLER_DESKTOP_ID);
        if (current.kind == FileState::Kind::regular && updated == current.text) return true;
        return replace_file(path, updated, current.mode, error);
    }

    XdgPaths _paths;
};

std::string xdg_base(const char* variable, const char* fallback) {
    // Relative paths in these variables are invalid and to be ignored.
    if (const char* value = std::getenv(variable); value && value[0] == '/') return value;
    return (fs::path(runtime_paths::home_dir()) / fallback).string();
}

std::vector<std::string> system_applications_dirs() {
    std::vector<std::string> dirs;
    std::string_view value;
    if (const char* raw = std::getenv("XDG_DATA_DIRS")) value = raw;
    while (!value.empty()) {
        const auto colon = value.find(':');
        const auto item = value.substr(0, colon);
        if (item.starts_with('/')) dirs.emplace_back(item);
        value.remove_prefix(colon == std::string_view::npos ? value.size() : colon + 1);
    }
    if (dirs.empty()) dirs = {"/usr/local/share", "/usr/share"};
    for (auto& dir : dirs) dir = (fs::path(dir) / "applications").string();
    return dirs;
}

}  // namespace

XdgPaths xdg_paths() {
    return {(fs::path(xdg_base("XDG_DATA_HOME", ".local/share")) / "applications").string(),
            (fs::path(xdg_base("XDG_CONFIG_HOME", ".config")) / "mimeapps.list").string(),
            system_applications_dirs()};
}

std::string desktop_exec_arg(std::string_view arg) {
    const bool quoted = arg.empty() || arg.find_first_of(EXEC_RESERVED) != std::string_view::npos;
    std::string out;
    if (quoted) out += '"';
    for (char c : arg) {
        switch (c) {
            // Quoting escapes these with a backslash, and string values escape
            // that backslash again: readers unescape the value, then unquote.
            case '"':
            case '`':
            case '$':
                out += "\\\\";
                out += c;
                break;
            case '\\':
                out += "\\\\\\\\";
                break;
            // Field codes are expanded inside quotes too.
            case '%':
                out += "%%";
                break;
            default:
                out += c;
        }
    }
    if (quoted) out += '"';
    return out;
}

std::string handler_desktop_entry(const std::string& exe_path) {
    return std::string(ENTRY_GROUP) +
           "\n"
           "Type=Application\n"
           "Name=Tolvaro\n"
           "Comment=tolvaro:// bağlantılarını açar\n"
           "Exec=" +
           handler_exec(exe_path) +
           "\n"
           "MimeType=" +
           SCHEME_MIME_TYPE +
           ";\n"
           // A handler, not something to pick from a menu; it shows no window.
           "NoDisplay=true\n"
           "Terminal=false\n"
           "StartupNotify=false\n";
}

std::string with_default_handler(std::string_view mimeapps, std::string_view mime_type, std::string_view desktop_id) {
    const std::string wanted = std::string(mime_type) + "=" + std::string(desktop_id) + ";";
    std::string out;
    bool in_defaults = false, set = false;
    std::size_t after_header = std::string::npos;
    std::string header_break = "\n";
    for_each_line(mimeapps, [&](std::string_view line) {
        const auto content = line_content(line);
        if (content.starts_with('[')) {
            in_defaults = content == DEFAULT_GROUP;
            out += line;
            if (in_defaults && after_header == std::string::npos) {
                if (line_break(line).empty()) out += '\n';  // a header on the last line, without a break
                else header_break = line_break(line);
                after_header = out.size();
            }
        } else if (in_defaults && key_of(content) == mime_type) {
            // Readers disagree about which of repeated keys wins: keep one.
            if (!set) out += wanted + std::string(line_break(line));
            set = true;
        } else {
            out += line;
        }
    });
    if (set) return out;
    if (after_header != std::string::npos) {
        out.insert(after_header, wanted + header_break);
        return out;
    }
    if (!out.empty() && out.back() != '\n') out += '\n';
    return out + std::string(DEFAULT_GROUP) + "\n" + wanted + "\n";
}

std::unique_ptr<SchemeRegistry> xdg_registry(XdgPaths paths) {
    return std::make_unique<XdgSchemeRegistry>(std::move(paths));
}

std::unique_ptr<SchemeRegistry> platform_registry() { return xdg_registry(xdg_paths()); }

}  // namespace tolvaro::register_protocol
