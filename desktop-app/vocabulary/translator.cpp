/*
 * Turns a captured sentence into its translation, its detected language and details for each word.
 * Texts are looked up in a memory cache first, words then in the lasting cache if there is one,
 * and only then on the network; answers flow back into the caches on the way out. One mutex guards
 * the memory cache and is not held during a request, so several threads can work at once. A
 * capture lists its requests as tasks, shares them among a few threads, joins these and only then
 * assembles the result. Failed requests leave blank fields instead of stopping the capture.
 */
#include "vocabulary/translator.hpp"

#include "common/deployment.hpp"
#include "common/logging.hpp"
#include "net/http_client.hpp"
#include "vocabulary/unicode_text.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <functional>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace tolvaro {
namespace {

const logging::Logger LOG("translator");

const std::string STRIP_CHARS = ".,!?()[]{}\"'";
constexpr long NOT_FOUND = 404;

// An address given in the options wins; only an empty one is left to the deployment setting and
// its fallback.
std::string setting_or(const std::string& given, const char* name, const char* fallback) {
    return given.empty() ? deployment_setting(name, fallback) : given;
}

// A string member, "" when missing or null; other types are an unexpected shape.
std::string text_member(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return {};
    if (!it->is_string()) throw std::runtime_error(std::string("'") + key + "' is not text");
    return it->get<std::string>();
}

// The result refers into `object` or is `empty` itself, so both must outlive its use; a temporary
// passed as either would dangle. A missing key, a null and an empty list all give `empty`.
const nlohmann::json& first_of_list(const nlohmann::json& object, const char* key, const nlohmann::json& empty) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return empty;
    if (!it->is_array()) throw std::runtime_error(std::string("'") + key + "' is not a list");
    return it->empty() ? empty : it->front();
}

}  // namespace

// Strips only the ends, so "(Don't!)" becomes "don't" with its inner apostrophe kept. A word made
// of these marks alone, such as "?!", gives "", which callers treat as no word.
std::string clean_word(const std::string& word) {
    std::size_t first = word.find_first_not_of(STRIP_CHARS);
    if (first == std::string::npos) return {};
    std::size_t last = word.find_last_not_of(STRIP_CHARS);
    return unicode_text::to_lower(std::string_view(word).substr(first, last - first + 1));
}

// `_translator` is built from `_target_lang` and `_options`, so the class must declare both before
// it: members are initialized in declaration order, not in the order written here.
Translator::Translator(std::string target_lang, TranslatorOptions options)
    : _target_lang(std::move(target_lang)),
      _options(std::move(options)),
      _translator(setting_or(_options.translate_url, "TOLVARO_TRANSLATE_URL", DEFAULT_TRANSLATE_URL), "auto",
                  _target_lang, _options.translate_timeout_seconds) {
    _options.detect_url = setting_or(_options.detect_url, "TOLVARO_DETECT_URL", DEFAULT_DETECT_URL);
    _options.dictionary_url = setting_or(_options.dictionary_url, "TOLVARO_DICTIONARY_URL", DEFAULT_DICTIONARY_URL);
    // process_sentence converts this to an unsigned size, where -1 would become a huge number and
    // lift the limit.
    _options.max_in_flight = std::max(1, _options.max_in_flight);
}

// The addresses are compared as plain text, so two spellings of one host, say with and without a
// final slash, count as different and cost a second request.
bool Translator::_detection_shares_translation() const {
    // Detection asks client gtx, sl auto, tl target, dt t, q text: the
    // translation request exactly, when it goes to the same host.
    return _options.detect_url == _translator.base_url() && _translator.source() == "auto";
}

std::optional<std::string> Translator::_cached(const std::string& text) {
    std::lock_guard lock(_cache_mutex);
    std::optional<CachedTranslation> found = _cache.find(text);
    if (!found) return std::nullopt;
    return found->text;
}

void Translator::_keep(const std::string& text, const std::string& translation,
                       const std::optional<std::string>& detected) {
    std::lock_guard lock(_cache_mutex);
    // Finding and putting back happen under one lock; otherwise a language kept by another thread
    // in between could be overwritten with none.
    CachedTranslation entry = _cache.find(text).value_or(CachedTranslation{});
    entry.text = translation;
    // A language read before stays when this reply did not name one.
    if (detected) entry.detected = detected;
    _cache.put(text, std::move(entry));
}

// Nothing means the request failed, "" that the service answered without a text; _translate_word
// tells the two apart. Both out-parameters may be null.
std::optional<std::string> Translator::_request_translation(const std::string& text,
                                                            std::optional<std::string>* detected,
                                                            TranslationFailure* failure) {
    // No lock is held here, so overlapping captures translate in parallel.
    vocabulary::TranslationOutcome outcome = _translator.translate(text);
    if (failure) *failure = outcome.failure;
    // Read before the `ok` test, since a reply whose translation is unusable may still name the
    // language.
    if (detected) *detected = _read_detection(outcome.replied, outcome.reply_body, outcome.error);
    if (!outcome.ok) {
        LOG.error("Translation error: " + outcome.error);
        return std::nullopt;
    }
    // An empty text is shown for this capture only: kept, it would stay
    // blank after the service recovers.
    if (outcome.text.empty()) {
        LOG.warning("Translation error: the service answered an empty text");
        return outcome.text;
    }
    _keep(text, outcome.text, detected ? *detected : std::nullopt);
    return outcome.text;
}

std::string Translator::translate_sentence(const std::string& sentence) { return _translate(sentence, nullptr); }

std::string Translator::_translate(const std::string& text, std::optional<std::string>* detected,
                                   TranslationFailure* failure) {
    // Leaves both out-parameters untouched, as there was no request to report on.
    if (text.empty()) return {};
    if (std::optional<std::string> cached = _cached(text)) {
        if (detected) {
            std::optional<std::string> known;
            {
                // _cached returns the text only, so the entry is looked up again for its language.
                // It may have been pushed out meanwhile, which then counts as not known. The lock
                // ends with this block, before detect_language goes to the network.
                std::lock_guard lock(_cache_mutex);
                if (std::optional<CachedTranslation> found = _cache.find(text)) known = found->detected;
            }
            // Translated before without a language to remember: ask for it.
            *detected = known ? known : detect_language(text);
        }
        return *cached;
    }
    return _request_translation(text, detected, failure).value_or("");
}

// Tries the memory cache, the lasting cache and the network in that order. A failed request gives
// "" and is kept nowhere, so the next capture asks again.
std::string Translator::_translate_word(const std::string& word) {
    if (word.empty()) return {};
    if (std::optional<std::string> cached = _cached(word)) return *cached;
    LookupCache* lasting = _options.lookup_cache.get();
    if (lasting) {
        if (std::optional<std::string> kept = lasting->translation(word, _target_lang)) {
            // Copied into memory so that a repeat skips the file. The lasting cache holds no
            // language, hence none is passed.
            _keep(word, *kept, std::nullopt);
            return *kept;
        }
    }
    std::optional<std::string> text = _request_translation(word, nullptr);
    if (!text) return {};
    if (lasting && !text->empty()) lasting->store_translation(word, _target_lang, *text);
    return *text;
}

std::optional<std::string> Translator::_read_detection(bool replied, const std::string& body,
                                                       const std::string& error) {
    // The status is not examined: whatever body came back decides.
    if (!replied) {
        LOG.warning("Language detection error: " + error);
        return std::nullopt;
    }
    nlohmann::json reply = nlohmann::json::parse(body, nullptr, false);
    if (reply.is_discarded()) {
        LOG.warning("Language detection error: reply is not JSON");
        return std::nullopt;
    }
    if (!reply.is_array()) {
        LOG.warning("Language detection error: reply is not an array");
        return std::nullopt;
    }
    // No warning here: the service just named no language. [[["Hallo", "Hello"]], null, "en"]
    // gives "en", while a reply of two elements ends at this line.
    if (reply.size() <= 2 || reply[2].is_null()) return std::nullopt;
    if (!reply[2].is_string()) {
        LOG.warning("Language detection error: language code is not text");
        return std::nullopt;
    }
    return reply[2].get<std::string>();
}

// Sends the same kind of query as a translation but uses only the language in the reply; the
// translated text is dropped.
std::optional<std::string> Translator::detect_language(const std::string& sentence) {
    if (sentence.empty()) return std::nullopt;
    net::HttpRequest request;
    request.url = _options.detect_url + "/translate_a/single?" +
                  net::build_query({{"client", "gtx"}, {"sl", "auto"}, {"tl", _target_lang}, {"dt", "t"}, {"q", sentence}});
    request.timeout_seconds = DETECT_TIMEOUT_SECONDS;
    request.max_reply_bytes = vocabulary::TRANSLATE_MAX_REPLY_BYTES;
    request.user_agent = "Mozilla/5.0";
    net::HttpResponse response = net::http_request(request);
    return _read_detection(response.ok, response.body, response.error);
}

// Needs `details.word` set and already cleaned, as it is both the cache key and part of the
// address. It fills the four dictionary fields and leaves the translation alone.
void Translator::_fill_from_dictionary(WordDetails& details) {
    LookupCache* lasting = _options.lookup_cache.get();
    if (lasting) {
        // A remembered "no entry" also ends here, with four empty fields and no request.
        if (std::optional<DictionaryFields> kept = lasting->dictionary(details.word)) {
            details.type = kept->type;
            details.definition = kept->definition;
            details.example = kept->example;
            details.phonetic = kept->phonetic;
            return;
        }
    }
    net::HttpRequest request;
    request.url = _options.dictionary_url + "/api/v2/entries/en/" + net::url_encode(details.word);
    request.timeout_seconds = DICTIONARY_TIMEOUT_SECONDS;
    request.max_reply_bytes = DICTIONARY_MAX_REPLY_BYTES;
    net::HttpResponse response = net::http_request(request);
    if (!response.ok) {
        LOG.warning("Failed to get dict info for " + details.word + ": " + response.error);
        return;
    }
    if (response.status == NOT_FOUND) {
        // Default fields have `found` false, which the cache stores as "no entry" and lets expire
        // sooner than a real answer.
        if (lasting) lasting->store_dictionary(details.word, DictionaryFields{});
        return;  // no entry: not worth a log line
    }
    // Other statuses say nothing about the word, so nothing is stored and a later capture asks
    // again.
    if (response.status != 200) return;
    try {
        nlohmann::json reply = nlohmann::json::parse(response.body);
        if (!reply.is_array()) throw std::runtime_error("reply is not a list");
        if (reply.empty()) throw std::runtime_error("reply is an empty list");
        const nlohmann::json& entry = reply.front();
        if (!entry.is_object()) throw std::runtime_error("entry is not an object");
        if (entry.contains("phonetic")) details.phonetic = text_member(entry, "phonetic");
        // A null value standing for "nothing there". It is static because first_of_list hands out
        // references to it.
        static const nlohmann::json EMPTY;
        const nlohmann::json& meaning = first_of_list(entry, "meanings", EMPTY);
        if (!meaning.is_null()) {
            if (!meaning.is_object()) throw std::runtime_error("meaning is not an object");
            details.type = text_member(meaning, "partOfSpeech");
            const nlohmann::json& definition = first_of_list(meaning, "definitions", EMPTY);
            if (!definition.is_null()) {
                if (!definition.is_object()) throw std::runtime_error("definition is not an object");
                details.definition = text_member(definition, "definition");
                details.example = text_member(definition, "example");
            }
        }
    } catch (const std::exception& e) {
        // Half-read answers are shown, never kept.
        LOG.warning("Failed to get dict info for " + details.word + ": " + e.what());
        return;
    }
    // Reached only when the whole reply had the expected shape. An entry without meanings is
    // stored as found, with the missing fields empty.
    if (lasting)
        lasting->store_dictionary(details.word,
                                  {true, details.type, details.definition, details.example, details.phonetic});
}

// Does its two look-ups one after the other on the calling thread. Nothing is returned only when
// no word is left after cleaning; failed look-ups just leave blank fields.
std::optional<WordDetails> Translator::get_word_details(const std::string& word) {
    std::string cleaned = clean_word(word);
    if (cleaned.empty()) return std::nullopt;
    WordDetails details;
    details.word = cleaned;
    details.translation = _translate_word(cleaned);
    _fill_from_dictionary(details);
    return details;
}

// Everything a capture asks for depends only on the text, so it all starts in
// one round, at most `max_in_flight` requests at a time: the sentence (with
// its detection), then word by word in sentence order, so that with one in
// flight this is the plain road. Each distinct cleaned word is translated
// once; the dictionary is asked per occurrence, or per distinct word when
// answers are kept (a second occurrence would find the first's answer).
CaptureResult Translator::process_sentence(const std::string& sentence, bool detect_lang) {
    CaptureResult result;
    result.sentence = sentence;

    std::vector<std::string> words = unicode_text::split_whitespace(sentence);
    std::vector<WordEntry> entries;
    std::vector<std::size_t> slot_of_entry, lookup_of_entry;
    std::vector<std::string> distinct_words;
    std::unordered_map<std::string, std::size_t> slot_of_word;
    // Read once, because the indexes and the size of `lookups` both depend on it and must agree
    // even if the cache turns itself off during the capture.
    const bool lookup_per_word = _options.lookup_cache && _options.lookup_cache->enabled();
    entries.reserve(words.size());
    for (const auto& word : words) {
        std::string cleaned = clean_word(word);
        if (cleaned.empty()) continue;
        // "The cat the dog" has the distinct words the, cat, dog and the slots 0, 1, 0, 2. The
        // look-up indexes are the same when answers are kept, and 0, 1, 2, 3 otherwise.
        auto [it, first_time] = slot_of_word.try_emplace(cleaned, distinct_words.size());
        if (first_time) distinct_words.push_back(cleaned);
        slot_of_entry.push_back(it->second);
        // `entries.size()` is the index this entry is about to get, so this must come before the
        // push_back below.
        lookup_of_entry.push_back(lookup_per_word ? it->second : entries.size());
        WordEntry entry;
        entry.original = word;
        entry.details.word = cleaned;
        entries.push_back(std::move(entry));
    }
    // Both vectors get their final size before a task exists and must not be resized later: tasks
    // write into their elements from several threads. Each element has a single writing task, so
    // no lock is needed.
    std::vector<std::string> translations(distinct_words.size());
    std::vector<WordDetails> lookups(lookup_per_word ? distinct_words.size() : entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) lookups[lookup_of_entry[i]].word = entries[i].details.word;

    std::vector<std::function<void()>> tasks;
    const bool shared_detection = detect_lang && _detection_shares_translation();
    // The tasks capture locals by reference, which holds only because every thread is joined
    // before this function returns.
    tasks.push_back([&] {
        result.translation =
            _translate(sentence, shared_detection ? &result.detected_lang : nullptr, &result.translation_failure);
    });
    // Queued only when the first task does not fill `detected_lang`, so that field never has two
    // writers.
    if (detect_lang && !shared_detection) tasks.push_back([&] { result.detected_lang = detect_language(sentence); });
    std::vector<bool> translation_queued(translations.size(), false), lookup_queued(lookups.size(), false);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const std::size_t slot = slot_of_entry[i], lookup = lookup_of_entry[i];
        if (!translation_queued[slot]) {
            translation_queued[slot] = true;
            // `slot` is captured by value, since the loop variable is gone by the time the task
            // runs.
            tasks.push_back([&, slot] { translations[slot] = _translate_word(distinct_words[slot]); });
        }
        if (!lookup_queued[lookup]) {
            lookup_queued[lookup] = true;
            tasks.push_back([&, lookup] { _fill_from_dictionary(lookups[lookup]); });
        }
    }

    std::atomic<std::size_t> next{0};
    auto run_tasks = [&] {
        // fetch_add hands each index to one thread only. The counter runs past the end by one per
        // thread, which is how each learns that no task is left.
        for (std::size_t i; (i = next.fetch_add(1)) < tasks.size();) tasks[i]();
    };
    std::size_t helpers = std::min<std::size_t>(_options.max_in_flight, tasks.size());
    std::vector<std::thread> threads;
    // Starts at 1 because the calling thread is a worker too: a limit of 4 with 7 tasks starts 3
    // threads.
    for (std::size_t i = 1; i < helpers; ++i) {
        try {
            threads.emplace_back(run_tasks);
        } catch (const std::system_error& e) {
            LOG.warning(std::string("Could not start a word worker: ") + e.what());
            break;  // the calling thread still runs every task left
        }
    }
    run_tasks();
    // The results may be read only after these joins, which also make the other threads' writes
    // visible here.
    for (auto& t : threads) t.join();

    // Spreads the shared answers back over the occurrences, so both "the" entries of the example
    // get the translation from slot 0. Each entry keeps its own original spelling.
    for (std::size_t i = 0; i < entries.size(); ++i) {
        WordDetails& details = entries[i].details;
        const WordDetails& found = lookups[lookup_of_entry[i]];
        details.translation = translations[slot_of_entry[i]];
        details.type = found.type;
        details.definition = found.definition;
        details.example = found.example;
        details.phonetic = found.phonetic;
    }
    result.words = std::move(entries);
    // Whatever the road (a kept empty text included), a sentence without a
    // translation never passes for a translated one.
    if (result.translation.empty() && !sentence.empty() && result.translation_failure == TranslationFailure::none)
        result.translation_failure = TranslationFailure::unusable;
    return result;
}

}  // namespace tolvaro
