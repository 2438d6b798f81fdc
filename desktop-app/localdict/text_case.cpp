/*
 * Decodes UTF-8 with ICU, maps each code point through u_tolower and encodes the result into a new
 * string, in a single pass.
 */
#include "localdict/text_case.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace tolvaro::localdict {

std::string simple_lower(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    for (int32_t i = 0; i < length;) {
        int32_t start = i;
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        // U8_NEXT gives a negative code point for an ill-formed sequence but still moves i past
        // it, so the loop ends and those bytes are copied unchanged.
        if (c < 0) {
            out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
            continue;
        }
        uint8_t buffer[U8_MAX_LENGTH];
        int32_t n = 0;
        UBool error = false;
        U8_APPEND(buffer, n, U8_MAX_LENGTH, u_tolower(c), error);
        if (error) continue;  // cannot happen: one code point always fits
        out.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
    }
    return out;
}

}  // namespace tolvaro::localdict
