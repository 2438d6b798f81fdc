#pragma once

#include "common/types.hpp"
#include "vocabulary/lookup_cache.hpp"
#include "vocabulary/text_cache.hpp"
#include "vocabulary/translation_client.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tolvaro {

// Public hosts of the three services; each is a deployment setting.
inline constexpr const char* DEFAULT_TRANSLATE_URL = "https://translate.googleapis.com";
inline constexpr const char* DEFAULT_DETECT_URL = "https://translate.googleapis.com";
inline constexpr const char* DEFAULT_DICTIONARY_URL = "https://api.dictionaryapi.dev";

inline constexpr double DETECT_TIMEOUT_SECONDS = 5.0;
inline constexpr double DICTIONARY_TIMEOUT_SECONDS = 5.0;
// The longest entries (words of many senses) are some hundred KiB.
inline constexpr std::size_t DICTIONARY_MAX_REPLY_BYTES = 4 * 1024 * 1024;
// Free endpoints block clients that flood them: at most this many requests
// of one capture are in flight together.
inline constexpr int MAX_WORD_REQUESTS_IN_FLIGHT = 4;
// Sentences and words whose translations stay in memory; beyond it the
// oldest goes. A long watch session meets thousands of them, some hundred
// bytes each.
inline constexpr std::size_t MAX_CACHED_TRANSLATIONS = 4096;

struct TranslatorOptions {
    // Empty: the deployment settings TOLVARO_TRANSLATE_URL, TOLVARO_DETECT_URL
    // and TOLVARO_DICTIONARY_URL, else the public hosts.
    std::string translate_url;
    std::string detect_url;
    std::string dictionary_url;
    double translate_timeout_seconds = vocabulary::TRANSLATE_TIMEOUT_SECONDS;
    // Requests of one capture in flight together; 1 is the plain
    // one-after-the-other road (sentence, detection, then word by word).
    int max_in_flight = MAX_WORD_REQUESTS_IN_FLIGHT;
    // Word translations and dictionary answers kept across runs; none: off.
    std::shared_ptr<LookupCache> lookup_cache;
};

// Strips `.,!?()[]{}"'` from both ends and lower-cases the rest; "" when
// nothing is left.
std::string clean_word(const std::string& word);

// Sentence translation with a shared cache, source-language detection and
// per-word details. Every operation blocks, is safe to call from several
// worker threads at once and never lets a failure escape.
class Translator {
public:
    explicit Translator(std::string target_lang = "tr", TranslatorOptions options = {});

    // "" for an empty text or a failure; non-empty translations are cached by exact text.
    std::string translate_sentence(const std::string& sentence);
    // The source language code, or nothing.
    std::optional<std::string> detect_language(const std::string& sentence);
    // Nothing only when the word cleans down to nothing.
    std::optional<WordDetails> get_word_details(const std::string& word);
    // A CaptureResult without its `language`, which the controller adds. A
    // sentence left without a translation carries the reason in
    // `translation_failure`.
    CaptureResult process_sentence(const std::string& sentence, bool detect_lang = false);

    const std::string& target_lang() const { return _target_lang; }

private:
    struct CachedTranslation {
        std::string text;
        // The source language read from the sentence's own reply, for a
        // sentence whose translation then comes from the cache.
        std::optional<std::string> detected;
    };

    // The sentence's translation; with `detected` given, also the source
    // language, read from the same reply when the detection would send the
    // very same request (same host, same parameters). `failure`, when given,
    // learns why a request brought no translation.
    std::string _translate(const std::string& text, std::optional<std::string>* detected,
                           TranslationFailure* failure = nullptr);
    // A cleaned word's translation: the in-memory cache, the lasting cache, then the service.
    std::string _translate_word(const std::string& word);
    std::optional<std::string> _cached(const std::string& text);
    // Keeps a translation in memory, with the source language its reply named.
    void _keep(const std::string& text, const std::string& translation, const std::optional<std::string>& detected);
    // Asks the service and keeps a non-empty translation in the in-memory cache.
    std::optional<std::string> _request_translation(const std::string& text, std::optional<std::string>* detected,
                                                    TranslationFailure* failure = nullptr);
    std::optional<std::string> _read_detection(bool replied, const std::string& body, const std::string& error);
    // Fills type, definition, example and phonetic from the dictionary.
    void _fill_from_dictionary(WordDetails& details);
    bool _detection_shares_translation() const;

    std::string _target_lang;
    TranslatorOptions _options;
    vocabulary::TranslationClient _translator;
    std::mutex _cache_mutex;
    TextCache<CachedTranslation> _cache{MAX_CACHED_TRANSLATIONS};
};

}  // namespace tolvaro
