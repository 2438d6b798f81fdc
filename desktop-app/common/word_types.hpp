#pragma once

#include <array>
#include <string>
#include <string_view>
#include <utility>

// Parts of speech are kept in English, as the dictionary service gives them
// and as saved words store them; the user reads them in Turkish.
namespace tolvaro::word_types {

inline constexpr std::array<std::pair<std::string_view, std::string_view>, 12> TURKISH_NAMES = {{
    {"noun", "isim"},
    {"verb", "fiil"},
    {"adjective", "sıfat"},
    {"adverb", "zarf"},
    {"pronoun", "zamir"},
    {"preposition", "edat"},
    {"conjunction", "bağlaç"},
    {"interjection", "ünlem"},
    {"exclamation", "ünlem"},
    {"determiner", "belirteç"},
    {"article", "tanımlık"},
    {"phrase", "ifade"},
}};

// The Turkish name of an English part of speech (any letter case, spaces
// around it ignored); a type not in the table comes back as it came.
std::string turkish_name(const std::string& type);

}  // namespace tolvaro::word_types
