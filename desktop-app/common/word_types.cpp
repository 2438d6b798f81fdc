#include "common/word_types.hpp"

#include <algorithm>

namespace tolvaro::word_types {

std::string turkish_name(const std::string& type) {
    const std::size_t first = type.find_first_not_of(" \t");
    const std::size_t last = type.find_last_not_of(" \t");
    std::string key = first == std::string::npos ? std::string() : type.substr(first, last - first + 1);
    // The table's keys are ASCII: an ASCII lower-casing is enough to match them.
    std::transform(key.begin(), key.end(), key.begin(),
                   [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    for (const auto& [english, turkish] : TURKISH_NAMES)
        if (key == english) return std::string(turkish);
    return type;
}

}  // namespace tolvaro::word_types
