#include "pipeline/reading_filter.hpp"

#include "common/edit_distance.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <string_view>

namespace tolvaro::pipeline {
namespace {

// The code points of UTF-8 text; invalid sequences are left out.
std::u32string code_points(std::string_view text) {
    std::u32string out;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    for (std::int32_t i = 0; i < length;) {
        UChar32 c = 0;
        U8_NEXT(bytes, i, length, c);
        if (c >= 0) out.push_back(static_cast<char32_t>(c));
    }
    return out;
}

bool is_letter(char32_t c) { return u_isalpha(static_cast<UChar32>(c)); }
bool is_digit(char32_t c) { return u_isdigit(static_cast<UChar32>(c)); }
bool is_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }
// Sentence punctuation a line of text may carry anywhere: it counts neither
// for nor against the letters.
bool is_sentence_mark(char32_t c) {
    return std::u32string_view(U".,!?;:'\"-\u2026\u00bf\u00a1").find(c) != std::u32string_view::npos;
}
// Inside a word: "don't", "well-known", "U.S.".
bool joins_word(char32_t c) { return c == U'\'' || c == U'\u2019' || c == U'-' || c == U'.'; }

std::vector<std::u32string> pieces(const std::u32string& text) {
    std::vector<std::u32string> out;
    std::u32string piece;
    for (char32_t c : text) {
        if (!is_space(c)) {
            piece.push_back(c);
        } else if (!piece.empty()) {
            out.push_back(std::move(piece));
            piece.clear();
        }
    }
    if (!piece.empty()) out.push_back(std::move(piece));
    return out;
}

// A piece, its surrounding punctuation aside, is letters and digits (and
// what joins them), with a letter, of a plausible length. `letters` gets its
// letter count.
bool is_word(const std::u32string& piece, int* letters) {
    auto first = std::find_if(piece.begin(), piece.end(), [](char32_t c) { return is_letter(c) || is_digit(c); });
    auto last = std::find_if(piece.rbegin(), piece.rend(), [](char32_t c) { return is_letter(c) || is_digit(c); });
    *letters = 0;
    if (first == piece.end()) return false;
    const std::u32string core(first, last.base());
    if (core.size() > static_cast<std::size_t>(MAX_WORD_LENGTH)) return false;
    for (char32_t c : core) {
        if (is_letter(c)) ++*letters;
        else if (!is_digit(c) && !joins_word(c)) return false;
    }
    return *letters > 0;
}

// A number as a subtitle writes it: "911", "5:30", "10,000", "1990s" aside,
// digits with the marks between them. It is neither a word nor against one.
bool is_number(const std::u32string& piece) {
    bool digit = false;
    for (char32_t c : piece) {
        if (is_digit(c)) digit = true;
        else if (!is_sentence_mark(c) && c != U'/' && c != U'%') return false;
    }
    return digit;
}

// The line as compared: lower case, no punctuation, single spaces.
std::u32string comparable(std::string_view text) {
    std::u32string out;
    for (char32_t c : code_points(text)) {
        if (is_letter(c) || is_digit(c)) {
            out.push_back(static_cast<char32_t>(u_tolower(static_cast<UChar32>(c))));
        } else if (is_space(c) && !out.empty() && out.back() != U' ') {
            out.push_back(U' ');
        }
    }
    if (!out.empty() && out.back() == U' ') out.pop_back();
    return out;
}

}  // namespace

std::optional<std::string> not_text_reason(std::string_view text, std::optional<double> confidence) {
    if (confidence && *confidence < MIN_READING_CONFIDENCE) return "the recogniser is not confident";
    const std::u32string points = code_points(text);
    std::size_t visible = 0, letters = 0;
    std::set<char32_t> distinct;
    for (char32_t c : points) {
        // Digits count neither way: a line may give a time or a number.
        if (is_space(c) || is_sentence_mark(c) || is_digit(c)) continue;
        ++visible;
        if (!is_letter(c)) continue;
        ++letters;
        distinct.insert(static_cast<char32_t>(u_tolower(static_cast<UChar32>(c))));
    }
    if (distinct.size() < 2) return "fewer than two different letters";
    if (static_cast<double>(letters) < MIN_LETTER_SHARE * static_cast<double>(visible)) return "too few letters";
    std::size_t considered = 0, words = 0, one_letter = 0;
    int stray_marks = 0;
    for (const std::u32string& piece : pieces(points)) {
        if (is_number(piece)) continue;
        ++considered;
        stray_marks += std::none_of(piece.begin(), piece.end(), [](char32_t c) { return is_letter(c) || is_digit(c); });
        int word_letters = 0;
        if (!is_word(piece, &word_letters)) continue;
        ++words;
        one_letter += word_letters == 1;
    }
    if (static_cast<double>(words) < MIN_WORD_SHARE * static_cast<double>(considered)) return "too few words";
    if (stray_marks > MAX_STRAY_MARKS) return "marks strewn between the words";
    // Single letters strewn about are what footage reads as.
    if (considered > 1 && 2 * one_letter > words) return "mostly one-letter words";
    return std::nullopt;
}

double line_distance(std::string_view a, std::string_view b) {
    const std::u32string x = comparable(a), y = comparable(b);
    if (x.empty() && y.empty()) return 0.0;
    return static_cast<double>(edit_distance(x, y)) / static_cast<double>(std::max(x.size(), y.size()));
}

bool repeats_recent(std::string_view text, const std::vector<std::string>& recent) {
    const std::size_t count = std::min(recent.size(), RECENT_LINES);
    if (count == 0) return false;
    // The newest line again, however closely: the same cue read once more.
    if (line_distance(text, recent[0]) <= SAME_CUE_DISTANCE) return true;
    bool near = false;
    for (std::size_t i = 1; i < count; ++i) {
        const double distance = line_distance(text, recent[i]);
        // Exactly an older line, with others between: said again.
        if (distance == 0.0) return false;
        near = near || distance <= SAME_CUE_DISTANCE;
    }
    return near;
}

}  // namespace tolvaro::pipeline
