#pragma once

// Paths in tests as the product keeps them: UTF-8 text on every platform.
#include "common/utf8_path.hpp"

#include <string>

namespace tolvaro::testing {

using tolvaro::utf8_path;
using tolvaro::utf8_string;

// One spelling of a path (separators and "." parts do not count), as UTF-8.
inline std::string normal_path(const std::string& path) {
    return utf8_string(utf8_path(path).lexically_normal().make_preferred());
}

}  // namespace tolvaro::testing
