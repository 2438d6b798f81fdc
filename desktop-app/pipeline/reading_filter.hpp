#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What a reading must look like before it costs a translation, and when a
// watch reading repeats a line already shown.
namespace tolvaro::pipeline {

// Below this recogniser confidence (0..1), where the reader gives one, a
// reading is not text.
inline constexpr double MIN_READING_CONFIDENCE = 0.5;
// Letters among the characters that are neither white space, digits nor
// sentence punctuation (. , ! ? ; : ' " - … ¿ ¡).
inline constexpr double MIN_LETTER_SHARE = 0.6;
// Pieces between white space, numbers aside, that are words: letters
// (digits, inner apostrophes, hyphens and points allowed) of a plausible
// length.
inline constexpr double MIN_WORD_SHARE = 0.6;
// More pieces than this of marks alone (no letter, no digit: "&", "_", a
// lone quote) and the reading is footage: a line of text has a dash or two.
// Over a busy photo the fallback recogniser strings such marks between
// one- and two-letter fragments, enough of which pass as words.
inline constexpr int MAX_STRAY_MARKS = 3;
// Longer than this, a piece is not a word (a German compound fits; a line of
// a script written without spaces counts its characters the same way).
inline constexpr int MAX_WORD_LENGTH = 40;

// Why a reading does not look like a line of text; nothing when it does.
std::optional<std::string> not_text_reason(std::string_view text, std::optional<double> confidence = std::nullopt);

// The last shown lines a watch reading is compared with.
inline constexpr std::size_t RECENT_LINES = 4;
// At or below this normalised edit distance two readings are one cue read
// twice (the recogniser's variants of one line); above it, different lines.
// Measured: PP-OCR's differing readings of one line over busy footage lie at
// most 0.094 apart (703 pairs; median 0.03); of 54 subtitle lines the two
// closest distinct ones lie 0.275 apart ("Keep your voice down, guards are
// sleeping." / "..., they are listening."), the next 0.333.
inline constexpr double SAME_CUE_DISTANCE = 0.25;

// Edit distance over code points of the two lines as compared (lower case,
// white space as one space, no punctuation), over the longer one's length:
// 0 for the same line, 1 for nothing in common.
double line_distance(std::string_view a, std::string_view b);

// Whether a watch reading adds nothing to `recent` (the shown lines, newest
// first; only the first RECENT_LINES count): it is the newest line again,
// exactly or nearly, or nearly (not exactly) one of the few before it. An
// exact repeat of an older line is a line said again, and is new.
bool repeats_recent(std::string_view text, const std::vector<std::string>& recent);

}  // namespace tolvaro::pipeline
