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

// Why a translation is missing, in the kinds the user is told about.
enum class TranslationFailure {
    none,
    no_connection,  // no reply at all: no network, refused, reset
    busy,           // a time-out, 429 or 503: try again later
    refused,        // any other error status
    unusable,       // a reply that holds no translation (not JSON, wrong shape, empty)
};

struct CaptureResult {
    std::string sentence;  // the recognised text, unchanged
    std::string translation;
    TranslationFailure translation_failure = TranslationFailure::none;  // the sentence's
    std::optional<std::string> detected_lang;
    std::vector<WordEntry> words;  // sentence order
    std::string language;          // Turkish name of the source language, may be ""

    bool operator==(const CaptureResult&) const = default;
};

}  // namespace tolvaro
