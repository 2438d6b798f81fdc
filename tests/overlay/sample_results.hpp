/*
 * Builds filled-in capture data for tests, an English sentence with Turkish translations. Passing
 * another sentence to sample_result replaces only that field: the translation, languages and four
 * word entries made through word_entry still belong to the default text.
 */
#pragma once

#include "common/types.hpp"

#include <string>
#include <vector>

namespace tolvaro::testing {

inline WordEntry word_entry(std::string original, std::string word, std::string translation, std::string type = "",
                            std::string example = "") {
    WordEntry entry;
    entry.original = std::move(original);
    entry.details.word = std::move(word);
    entry.details.translation = std::move(translation);
    entry.details.type = std::move(type);
    entry.details.example = std::move(example);
    return entry;
}

inline CaptureResult sample_result(std::string sentence = "The night is young.") {
    CaptureResult result;
    result.sentence = std::move(sentence);
    result.translation = "Gece daha genç.";
    result.detected_lang = "en";
    result.language = "İngilizce";
    // The original keeps the sentence's capital and full stop ("The", "young."), while the word in
    // the details is bare.
    result.words = {word_entry("The", "the", "bu", "determiner"), word_entry("night", "night", "gece", "noun"),
                    word_entry("is", "is", "-dir", "verb"), word_entry("young.", "young", "genç", "adjective")};
    return result;
}

}  // namespace tolvaro::testing
