#include "common/logging.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace tolvaro::logging {
namespace {

std::mutex& sink_mutex() {
    static std::mutex m;
    return m;
}
Sink& sink() {
    static Sink s;
    return s;
}
std::atomic<int> min_level{static_cast<int>(Level::info)};

}  // namespace

const char* level_name(Level level) {
    switch (level) {
    case Level::debug: return "DEBUG";
    case Level::info: return "INFO";
    case Level::warning: return "WARNING";
    case Level::error: return "ERROR";
    }
    return "INFO";
}

std::string format_line(Level level, std::string_view message) {
    using namespace std::chrono;
    auto now = system_clock::now();
    std::time_t t = system_clock::to_time_t(now);
    int ms = static_cast<int>(duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000);
    std::tm tm{};
#ifdef _WIN32
    localtime_s(&tm, &t);  // Windows has no localtime_r; its _s form swaps the arguments
#else
    localtime_r(&t, &tm);
#endif
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
    char with_ms[40];
    std::snprintf(with_ms, sizeof with_ms, "%s,%03d", stamp, ms);
    std::string line(with_ms);
    line += " - ";
    line += level_name(level);
    line += " - ";
    line += message;
    return line;
}

void set_sink(Sink s) {
    std::lock_guard lock(sink_mutex());
    sink() = std::move(s);
}

void set_level(Level level) { min_level = static_cast<int>(level); }

void Logger::log(Level level, std::string_view message) const {
    if (static_cast<int>(level) < min_level.load()) return;
    std::lock_guard lock(sink_mutex());
    if (sink()) {
        sink()(_name, level, message);
        return;
    }
    std::string line = format_line(level, message);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
    // Windows' C runtime buffers stderr when it is a file or a pipe (the
    // log file a started role writes to): each line goes out as written.
    std::fflush(stderr);
}

}  // namespace tolvaro::logging
