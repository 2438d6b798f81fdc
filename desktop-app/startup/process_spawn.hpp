#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tolvaro::process {

using Environment = std::map<std::string, std::string>;

// A role's log file reaching this size becomes "<name>.1", replacing the
// older one, and a new file is begun: at most two such files per role.
inline constexpr std::uintmax_t LOG_FILE_MAX_BYTES = 1024 * 1024;
// How often a running role looks at the size of its log file.
inline constexpr std::chrono::milliseconds LOG_FILE_CHECK_INTERVAL{1000};
// The log files of the roles that Tolvaro starts, in the user-data folder.
inline constexpr const char* LOG_FOLDER = "logs";
inline constexpr const char* SERVER_LOG_FILE = "server.log";
inline constexpr const char* ENGINE_LOG_FILE = "engine.log";

// "<data_dir>/logs/<file_name>"; '/' serves on every platform.
inline std::string log_file_path(const std::string& data_dir, const std::string& file_name) {
    return data_dir + "/" + LOG_FOLDER + "/" + file_name;
}

// A copy of this process's environment.
Environment current_environment();

// A file opened for appending, to become a started program's standard output
// and error. Not inherited by any program started without it.
class OutputFile {
public:
    // Opens `path` for appending, creating it and its folder. A file already
    // `max_bytes` long first becomes "<path>.1" (when that rename fails, the
    // file is appended to and the running role retries). Nothing, with
    // `error` set, when the file cannot be opened.
    static std::optional<OutputFile> open(const std::string& path, std::uintmax_t max_bytes = LOG_FILE_MAX_BYTES,
                                          std::string* error = nullptr);

    OutputFile(OutputFile&& other) noexcept;
    OutputFile& operator=(OutputFile&& other) noexcept;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    ~OutputFile();

    // The file descriptor (POSIX) or HANDLE (Windows).
    std::intptr_t native() const { return _native; }

private:
    explicit OutputFile(std::intptr_t native) : _native(native) {}
    std::intptr_t _native = -1;
};

// Starts `argv` (argv[0] is the program's full path) in `cwd` with exactly
// `env`, without waiting for it and without keeping a handle to it; no shell
// is involved. Its standard input is the null device and its standard output
// and error are `output`, or the null device without one: a started program
// never writes into its starter's console or pipe, which may be gone. False,
// with `error` set, when the program could not be started.
bool spawn_detached(const std::vector<std::string>& argv, const std::string& cwd, const Environment& env,
                    std::string* error = nullptr);
bool spawn_detached(const std::vector<std::string>& argv, const std::string& cwd, const Environment& env,
                    const OutputFile* output, std::string* error = nullptr);

// When this process's standard output or error is the file at `path` (its
// starter handed it over), keeps that file under `max_bytes` for the rest of
// the process's life: a thread looks every `interval`, and a full file
// becomes "<path>.1" while the output goes on in a new "<path>". False when
// neither stream is that file, as for a role started from a terminal.
bool keep_output_file_bounded(const std::string& path, std::uintmax_t max_bytes = LOG_FILE_MAX_BYTES,
                              std::chrono::milliseconds interval = LOG_FILE_CHECK_INTERVAL);

// A write to a closed pipe or socket fails with an error instead of ending
// the process (SIGPIPE on POSIX; Windows has no such signal).
void ignore_broken_pipes();

}  // namespace tolvaro::process
