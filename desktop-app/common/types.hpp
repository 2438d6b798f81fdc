#pragma once

#include <optional>
#include <set>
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

// How saving a word into the dictionary ended.
enum class SaveOutcome {
    saved,
    duplicate,         // the word is there already (a 409 included): it counts as saved
    no_session,        // nobody is signed in to the web app
    no_server,         // the local server did not answer, so nobody can say who is signed in
    session_expired,   // the backend no longer takes the session's token (401)
    daily_limit,       // the backend's daily capture limit is reached
    connection_error,  // no reply, or nowhere to send the row
    timeout,           // no reply in time: the row may have landed
    server_error,      // any other error status, kept in `status`
    busy,              // the engine's save queue was full: nothing was sent
};

struct SaveResult {
    SaveOutcome outcome = SaveOutcome::saved;
    long status = 0;  // the HTTP status of a server_error, else 0

    bool operator==(const SaveResult&) const = default;
};

// The outcome's name, as logs and tools print it.
inline const char* save_outcome_name(SaveOutcome outcome) {
    switch (outcome) {
        case SaveOutcome::saved: return "saved";
        case SaveOutcome::duplicate: return "duplicate";
        case SaveOutcome::no_session: return "no_session";
        case SaveOutcome::no_server: return "no_server";
        case SaveOutcome::session_expired: return "session_expired";
        case SaveOutcome::daily_limit: return "daily_limit";
        case SaveOutcome::connection_error: return "connection_error";
        case SaveOutcome::timeout: return "timeout";
        case SaveOutcome::server_error: return "server_error";
        case SaveOutcome::busy: return "busy";
    }
    return "";
}

// A word the user saves from a card, with the fields its dictionary row takes.
struct NewWord {
    std::string english;
    std::string turkish;
    std::string example;
    std::string level;     // CEFR level, from the word list
    std::string category;  // from the word list
    std::string language;  // Turkish name of the source language
    std::string word_type;
};

// The user's saved words (their `english`), lower-cased.
using SavedWords = std::set<std::string>;

}  // namespace tolvaro
