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

const logging::Logger log("translator");

const std::string STRIP_CHARS = ".,!?()[]{}\"'";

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

const nlohmann::json& first_of_list(const nlohmann::json& object, const char* key, const nlohmann::json& empty) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return empty;
    if (!it->is_array()) throw std::runtime_error(std::string("'") + key + "' is not a list");
    return it->empty() ? empty : it->front();
}

}  // namespace

const std::map<std::string, std::string> DETECTED_LANG_NAMES = {
    {"en", "İngilizce"}, {"de", "Almanca"},    {"es", "İspanyolca"}, {"fr", "Fransızca"},
    {"ja", "Japonca"},   {"ko", "Korece"},     {"zh-CN", "Çince"},   {"zh-TW", "Çince"},
    {"zh", "Çince"},     {"ar", "Arapça"},     {"ru", "Rusça"},      {"pt", "Portekizce"},
};

std::string clean_word(const std::string& word) {
    std::size_t first = word.find_first_not_of(STRIP_CHARS);
    if (first == std::string::npos) return {};
    std::size_t last = word.find_last_not_of(STRIP_CHARS);
    return unicode_text::to_lower(std::string_view(word).substr(first, last - first + 1));
}

Translator::Translator(std::string target_lang, TranslatorOptions options)
    : _target_lang(std::move(target_lang)),
      _options(std::move(options)),
      _translator(setting_or(_options.translate_url, "TOLVARO_TRANSLATE_URL", DEFAULT_TRANSLATE_URL), "auto",
                  _target_lang, _options.translate_timeout_seconds) {
    _options.detect_url = setting_or(_options.detect_url, "TOLVARO_DETECT_URL", DEFAULT_DETECT_URL);
    _options.dictionary_url = setting_or(_options.dictionary_url, "TOLVARO_DICTIONARY_URL", DEFAULT_DICTIONARY_URL);
    _options.max_in_flight = std::max(1, _options.max_in_flight);
}

std::string Translator::translate_sentence(const std::string& sentence) {
    if (sentence.empty()) return {};
    {
        std::lock_guard lock(_cache_mutex);
        auto it = _cache.find(sentence);
        if (it != _cache.end()) return it->second;
    }
    // The lock is not held here, so overlapping captures translate in parallel.
    vocabulary::TranslationOutcome outcome = _translator.translate(sentence);
    if (!outcome.ok) {
        log.error("Translation error: " + outcome.error);
        return {};
    }
    std::lock_guard lock(_cache_mutex);
    _cache[sentence] = outcome.text;
    return outcome.text;
}

std::optional<std::string> Translator::detect_language(const std::string& sentence) {
    if (sentence.empty()) return std::nullopt;
    net::HttpRequest request;
    request.url = _options.detect_url + "/translate_a/single?" +
                  net::build_query({{"client", "gtx"}, {"sl", "auto"}, {"tl", _target_lang}, {"dt", "t"}, {"q", sentence}});
    request.timeout_seconds = DETECT_TIMEOUT_SECONDS;
    request.user_agent = "Mozilla/5.0";
    net::HttpResponse response = net::http_request(request);
    // The status is not examined: whatever body came back decides.
    if (!response.ok) {
        log.warning("Language detection error: " + response.error);
        return std::nullopt;
    }
    nlohmann::json reply = nlohmann::json::parse(response.body, nullptr, false);
    if (reply.is_discarded()) {
        log.warning("Language detection error: reply is not JSON");
        return std::nullopt;
    }
    if (!reply.is_array()) {
        log.warning("Language detection error: reply is not an array");
        return std::nullopt;
    }
    if (reply.size() <= 2 || reply[2].is_null()) return std::nullopt;
    if (!reply[2].is_string()) {
        log.warning("Language detection error: language code is not text");
        return std::nullopt;
    }
    return reply[2].get<std::string>();
}

void Translator::_fill_from_dictionary(WordDetails& details) {
    net::HttpRequest request;
    request.url = _options.dictionary_url + "/api/v2/entries/en/" + net::url_encode(details.word);
    request.timeout_seconds = DICTIONARY_TIMEOUT_SECONDS;
    net::HttpResponse response = net::http_request(request);
    if (!response.ok) {
        log.warning("Failed to get dict info for " + details.word + ": " + response.error);
        return;
    }
    if (response.status != 200) return;  // no entry: not worth a log line
    try {
        nlohmann::json reply = nlohmann::json::parse(response.body);
        if (!reply.is_array()) throw std::runtime_error("reply is not a list");
        if (reply.empty()) throw std::runtime_error("reply is an empty list");
        const nlohmann::json& entry = reply.front();
        if (!entry.is_object()) throw std::runtime_error("entry is not an object");
        if (entry.contains("phonetic")) details.phonetic = text_member(entry, "phonetic");
        static const nlohmann::json EMPTY;
        const nlohmann::json& meaning = first_of_list(entry, "meanings", EMPTY);
        if (meaning.is_null()) return;
        if (!meaning.is_object()) throw std::runtime_error("meaning is not an object");
        details.type = text_member(meaning, "partOfSpeech");
        const nlohmann::json& definition = first_of_list(meaning, "definitions", EMPTY);
        if (definition.is_null()) return;
        if (!definition.is_object()) throw std::runtime_error("definition is not an object");
        details.definition = text_member(definition, "definition");
        details.example = text_member(definition, "example");
    } catch (const std::exception& e) {
        log.warning("Failed to get dict info for " + details.word + ": " + e.what());
    }
}

std::optional<WordDetails> Translator::get_word_details(const std::string& word) {
    std::string cleaned = clean_word(word);
    if (cleaned.empty()) return std::nullopt;
    WordDetails details;
    details.word = cleaned;
    details.translation = translate_sentence(cleaned);
    _fill_from_dictionary(details);
    return details;
}

CaptureResult Translator::process_sentence(const std::string& sentence, bool detect_lang) {
    CaptureResult result;
    result.sentence = sentence;
    result.translation = translate_sentence(sentence);
    if (detect_lang) result.detected_lang = detect_language(sentence);
    std::vector<std::string> words = unicode_text::split_whitespace(sentence);
    if (_options.max_in_flight <= 1) {
        for (const auto& word : words) {
            if (auto details = get_word_details(word)) result.words.push_back({word, std::move(*details)});
        }
    } else {
        _word_details_concurrently(words, result.words);
    }
    return result;
}

// The same records as the plain loop, fetched by a few threads: each distinct
// cleaned word is translated once (later occurrences take that translation),
// each occurrence gets its own dictionary query, and entries keep sentence order.
void Translator::_word_details_concurrently(const std::vector<std::string>& words, std::vector<WordEntry>& out) {
    std::vector<WordEntry> entries;
    std::vector<std::size_t> slot_of_entry;
    std::vector<std::string> distinct_words;
    std::vector<std::string> translations;
    std::unordered_map<std::string, std::size_t> slot_of_word;
    std::vector<std::function<void()>> tasks;
    entries.reserve(words.size());
    for (const auto& word : words) {
        std::string cleaned = clean_word(word);
        if (cleaned.empty()) continue;
        auto [it, first_time] = slot_of_word.try_emplace(cleaned, translations.size());
        if (first_time) {
            distinct_words.push_back(cleaned);
            translations.emplace_back();
        }
        slot_of_entry.push_back(it->second);
        WordEntry entry;
        entry.original = word;
        entry.details.word = cleaned;
        entries.push_back(std::move(entry));
    }
    // Task order follows the sentence, so the first words finish first.
    std::vector<bool> queued(translations.size(), false);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        std::size_t slot = slot_of_entry[i];
        if (!queued[slot]) {
            queued[slot] = true;
            tasks.push_back([this, &translations, &distinct_words, slot] {
                translations[slot] = translate_sentence(distinct_words[slot]);
            });
        }
        tasks.push_back([this, &entries, i] { _fill_from_dictionary(entries[i].details); });
    }

    std::atomic<std::size_t> next{0};
    auto run_tasks = [&] {
        for (std::size_t i; (i = next.fetch_add(1)) < tasks.size();) tasks[i]();
    };
    std::size_t helpers = std::min<std::size_t>(_options.max_in_flight, tasks.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 1; i < helpers; ++i) {
        try {
            threads.emplace_back(run_tasks);
        } catch (const std::system_error& e) {
            log.warning(std::string("Could not start a word worker: ") + e.what());
            break;  // the calling thread still runs every task left
        }
    }
    run_tasks();
    for (auto& t : threads) t.join();

    for (std::size_t i = 0; i < entries.size(); ++i) entries[i].details.translation = translations[slot_of_entry[i]];
    for (auto& e : entries) out.push_back(std::move(e));
}

}  // namespace tolvaro
