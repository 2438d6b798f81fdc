#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tolvaro {

// A rectangle of the virtual desktop (all monitors; values may be negative).
struct CaptureRegion {
    int top = 0;
    int left = 0;
    int width = 0;
    int height = 0;

    bool is_valid() const { return width > 0 && height > 0; }
    bool operator==(const CaptureRegion&) const = default;
};

// One word's data; every field is "" when not found.
struct WordDetails {
    std::string word;  // cleaned, lower-cased
    std::string translation;
    std::string type;  // part of speech, English
    std::string definition;
    std::string example;
    std::string phonetic;

    bool operator==(const WordDetails&) const = default;
};

struct WordEntry {
    std::string original;  // as it stood in the sentence, punctuation included
    WordDetails details;

    bool operator==(const WordEntry&) const = default;
};

struct CaptureResult {
    std::string sentence;  // the recognised text, unchanged
    std::string translation;
    std::optional<std::string> detected_lang;
    std::vector<WordEntry> words;  // sentence order
    std::string language;          // Turkish name of the source language, may be ""

    bool operator==(const CaptureResult&) const = default;
};

}  // namespace tolvaro
