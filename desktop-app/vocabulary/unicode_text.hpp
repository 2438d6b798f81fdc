#pragma once

#include <string>
#include <string_view>
#include <vector>

// Unicode-aware text helpers over UTF-8 (ICU underneath). Invalid byte
// sequences never throw: they are dropped or counted as non-letters.
namespace tolvaro::unicode_text {

// Full Unicode lower-casing, independent of the user's locale.
std::string to_lower(std::string_view text);

// Splits at runs of Unicode white space; no empty pieces.
std::vector<std::string> split_whitespace(std::string_view text);

// Trims Unicode white space from both ends.
std::string trim(std::string_view text);

// How many code points are letters (general category L*).
int count_letters(std::string_view text);

// The text with every invalid UTF-8 sequence removed.
std::string drop_invalid_utf8(std::string_view bytes);

}  // namespace tolvaro::unicode_text
