#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace tolvaro::logging {

enum class Level { debug = 10, info = 20, warning = 30, error = 40 };

// "DEBUG", "INFO", "WARNING", "ERROR".
const char* level_name(Level level);

// "2026-12-20 23:40:01,123 - INFO - message" with the local time.
std::string format_line(Level level, std::string_view message);

// Where formatted lines go: standard error by default. Tests install a sink to
// see what a module logged. Passing nullptr restores the default.
using Sink = std::function<void(std::string_view logger, Level level, std::string_view message)>;
void set_sink(Sink sink);

// Lines below this level are dropped (INFO by default).
void set_level(Level level);

// One logger per module, named after the module.
class Logger {
public:
    explicit Logger(std::string name) : _name(std::move(name)) {}
    const std::string& name() const { return _name; }

    void log(Level level, std::string_view message) const;
    void debug(std::string_view m) const { log(Level::debug, m); }
    void info(std::string_view m) const { log(Level::info, m); }
    void warning(std::string_view m) const { log(Level::warning, m); }
    void error(std::string_view m) const { log(Level::error, m); }

private:
    std::string _name;
};

}  // namespace tolvaro::logging
