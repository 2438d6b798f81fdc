#pragma once

#include "common/logging.hpp"

#include <mutex>
#include <string>
#include <vector>

namespace tolvaro::testing {

// Collects every log line while it lives; restores the default sink after.
class LogCapture {
public:
    struct Line {
        std::string logger;
        logging::Level level;
        std::string message;
    };

    LogCapture() {
        logging::set_sink([this](std::string_view logger, logging::Level level, std::string_view message) {
            std::lock_guard lock(_mutex);
            _lines.push_back({std::string(logger), level, std::string(message)});
        });
    }
    ~LogCapture() { logging::set_sink(nullptr); }

    std::vector<Line> lines() const {
        std::lock_guard lock(_mutex);
        return _lines;
    }
    // How many lines contain `text` (at `level`, when given).
    int count(const std::string& text, int level = -1) const {
        std::lock_guard lock(_mutex);
        int n = 0;
        for (const auto& l : _lines)
            if (l.message.find(text) != std::string::npos && (level < 0 || static_cast<int>(l.level) == level)) ++n;
        return n;
    }

private:
    mutable std::mutex _mutex;
    std::vector<Line> _lines;
};

}  // namespace tolvaro::testing
