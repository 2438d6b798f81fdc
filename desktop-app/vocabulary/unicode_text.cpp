/*
 * Walks UTF-8 text one code point at a time and hands each to a small callback with its byte
 * offsets, so the pieces are cut from the original bytes and no character is split. Splitting,
 * trimming, counting and filtering share that walk, while lower-casing goes through an ICU string
 * and back. Nothing is kept between calls.
 */
#include "vocabulary/unicode_text.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace tolvaro::unicode_text {
namespace {

// Calls `fn(code_point, start, end)` for each code point; invalid sequences
// arrive as a negative code point.
template <typename Fn>
void for_each_code_point(std::string_view text, Fn fn) {
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    int32_t length = static_cast<int32_t>(text.size());
    int32_t i = 0;
    while (i < length) {
        int32_t start = i;
        UChar32 c;
        // Moves i past the sequence just read, by at least one byte even when it is malformed, so
        // the loop always ends.
        U8_NEXT(s, i, length, c);
        fn(c, static_cast<std::size_t>(start), static_cast<std::size_t>(i));
    }
}

// The sign check keeps malformed bytes from counting as space, so splitting and trimming leave
// them inside the words.
bool is_space(UChar32 c) { return c >= 0 && u_isUWhiteSpace(c); }

}  // namespace

std::string to_lower(std::string_view text) {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

std::vector<std::string> split_whitespace(std::string_view text) {
    std::vector<std::string> words;
    std::size_t word_start = std::string_view::npos;
    for_each_code_point(text, [&](UChar32 c, std::size_t start, std::size_t) {
        if (is_space(c)) {
            if (word_start != std::string_view::npos) words.emplace_back(text.substr(word_start, start - word_start));
            word_start = std::string_view::npos;
        } else if (word_start == std::string_view::npos) {
            word_start = start;
        }
    });
    if (word_start != std::string_view::npos) words.emplace_back(text.substr(word_start));
    return words;
}

std::string trim(std::string_view text) {
    std::size_t first = std::string_view::npos, last = 0;
    for_each_code_point(text, [&](UChar32 c, std::size_t start, std::size_t end) {
        if (is_space(c)) return;
        if (first == std::string_view::npos) first = start;
        // For two spaces, ab and a space, first is 2 and last stops at 4, which leaves the two
        // bytes of ab.
        last = end;
    });
    if (first == std::string_view::npos) return {};
    return std::string(text.substr(first, last - first));
}

int count_letters(std::string_view text) {
    int n = 0;
    for_each_code_point(text, [&](UChar32 c, std::size_t, std::size_t) {
        if (c >= 0 && u_isalpha(c)) ++n;
    });
    return n;
}

std::string drop_invalid_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for_each_code_point(bytes, [&](UChar32 c, std::size_t start, std::size_t end) {
        if (c >= 0) out.append(bytes.substr(start, end - start));
    });
    return out;
}

}  // namespace tolvaro::unicode_text
