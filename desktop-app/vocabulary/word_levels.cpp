/*
 * Gives a word its CEFR level and Turkish category from a JSON list, or a level estimated from its
 * letter count when the list has none. The first lookup reads the list into a hash table and later
 * ones only search it. List words and looked-up words are normalised alike, so case and outer
 * white space do not matter. A failed read is logged, and lookups go on with estimates.
 */
#include "vocabulary/word_levels.hpp"

#include "common/logging.hpp"
#include "startup/runtime_paths.hpp"
#include "vocabulary/unicode_text.hpp"

#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tolvaro::word_levels {
namespace {

const logging::Logger LOG("word_levels");

std::string normalise(std::string_view word) { return unicode_text::to_lower(unicode_text::trim(word)); }

std::string text_or_empty(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

void read_into(const std::string& path, LookupTable& table) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path);
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) throw std::runtime_error("cannot read " + path);
    // The whole text is parsed before anything is stored, so malformed JSON adds no entries, while
    // a bad element further down keeps those before it.
    nlohmann::json list = nlohmann::json::parse(text.str());
    if (!list.is_array()) throw std::runtime_error("the file does not hold a list");
    std::size_t index = 0;
    for (const auto& entry : list) {
        if (!entry.is_object()) throw std::runtime_error("element " + std::to_string(index) + " is not an object");
        std::string word;
        auto w = entry.find("word");
        // A missing or null word only skips its entry; a word of another type ends the load.
        if (w != entry.end() && !w->is_null()) {
            if (!w->is_string()) throw std::runtime_error("element " + std::to_string(index) + ": word is not text");
            word = normalise(w->get<std::string>());
        }
        // Counted before the skip, so the numbers in the messages match positions in the list,
        // from zero.
        ++index;
        if (word.empty()) continue;
        auto category = CATEGORY_TR.find(text_or_empty(entry, "category"));
        // A word listed twice keeps its last entry, and an unknown category is stored as empty.
        table[word] = {text_or_empty(entry, "level"), category != CATEGORY_TR.end() ? category->second : ""};
    }
}

}  // namespace

const std::map<std::string, std::string> CATEGORY_TR = {
    {"greetings", "Selamlaşma"}, {"food", "Yiyecek"},     {"daily_life", "Günlük Yaşam"},
    {"education", "Eğitim"},     {"society", "Toplum"},   {"travel", "Seyahat"},
    {"nature", "Doğa"},          {"emotions", "Duygular"}, {"abstract", "Soyut"},
    {"work", "İş"},              {"academic", "Akademik"}, {"arts", "Sanat"},
    {"business", "İş Dünyası"},  {"health", "Sağlık"},    {"science", "Bilim"},
    {"technology", "Teknoloji"},
};

// Punctuation does not count: don't has 4 letters and gets A2, and a text without letters gets A1.
std::string estimate_level(std::string_view word) {
    int letters = unicode_text::count_letters(word);
    if (letters <= 3) return "A1";
    if (letters <= 5) return "A2";
    if (letters <= 7) return "B1";
    if (letters <= 9) return "B2";
    if (letters <= 11) return "C1";
    return "C2";
}

WordLevelTable::WordLevelTable(std::string path) : _path(std::move(path)) {}

const LookupTable& WordLevelTable::_load_lookup() {
    // The catch sits inside the lambda because an exception leaving call_once would keep the flag
    // unset, and the next lookup would read the file again.
    std::call_once(_once, [this] {
        try {
            read_into(_path, _table);
        } catch (const std::exception& e) {
            // Whatever was stored before the failure stays; the file is not read again.
            LOG.warning(std::string("CEFR word-levels.json okunamadı: ") + e.what());
        }
    });
    return _table;
}

LevelAndCategory WordLevelTable::lookup(std::string_view word) {
    std::string key = normalise(word);
    const LookupTable& table = _load_lookup();
    auto it = table.find(key);
    if (it == table.end()) return {estimate_level(key), ""};
    const auto& [level, category] = it->second;
    // A listed word without a level keeps its category and gets the estimate.
    return {level.empty() ? estimate_level(key) : level, category};
}

std::string default_path() { return runtime_paths::app_root() + "/web-app/data/word-levels.json"; }

namespace {
WordLevelTable& process_table() {
    static WordLevelTable table(default_path());
    return table;
}
}  // namespace

LevelAndCategory lookup(std::string_view word) { return process_table().lookup(word); }
const LookupTable& _load_lookup() { return process_table()._load_lookup(); }

}  // namespace tolvaro::word_levels
