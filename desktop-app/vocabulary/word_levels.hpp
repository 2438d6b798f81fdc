#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

// CEFR levels and Turkish category names of the web app's curated word list.
namespace tolvaro::word_levels {

// Category key of the list to its Turkish display name.
extern const std::map<std::string, std::string> CATEGORY_TR;

// (level, Turkish category): the level may be "" in the table, never in a
// lookup's answer; the category may be "".
using LevelAndCategory = std::pair<std::string, std::string>;
using LookupTable = std::unordered_map<std::string, LevelAndCategory>;

// "A1" to "C2" from the word's count of Unicode letters.
std::string estimate_level(std::string_view word);

// One word list, read on first use and kept unchanged afterwards, also after
// a failure (then empty or partial). Safe for concurrent first use.
class WordLevelTable {
public:
    explicit WordLevelTable(std::string path);

    LevelAndCategory lookup(std::string_view word);
    const LookupTable& _load_lookup();
    const std::string& path() const { return _path; }

private:
    std::string _path;
    std::once_flag _once;
    LookupTable _table;
};

// <application root>/web-app/data/word-levels.json
std::string default_path();

// The process-wide list at default_path().
LevelAndCategory lookup(std::string_view word);
const LookupTable& _load_lookup();

}  // namespace tolvaro::word_levels
