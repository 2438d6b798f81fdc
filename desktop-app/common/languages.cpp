/*
 * Answers language lookups by scanning the LANGUAGES table from the start. Lookups by OCR code
 * share by_ocr_code, and a detected code is compared with every code of each row. An unknown code
 * gives nullopt.
 */
#include "common/languages.hpp"

#include <algorithm>

namespace tolvaro::languages {
namespace {

const Language* by_ocr_code(std::string_view code) {
    auto it = std::find_if(LANGUAGES.begin(), LANGUAGES.end(), [&](const Language& l) { return l.ocr_code == code; });
    // The pointer refers to the constexpr table itself, so it stays valid.
    return it == LANGUAGES.end() ? nullptr : &*it;
}

}  // namespace

std::optional<std::string> name_of_ocr_code(std::string_view ocr_code) {
    const Language* language = by_ocr_code(ocr_code);
    if (!language) return std::nullopt;
    return std::string(language->turkish_name);
}

std::optional<std::string> name_of_detected_code(std::string_view detected_code) {
    // Unused detected_codes slots are empty, so an empty code would otherwise match the first row,
    // "eng".
    if (detected_code.empty()) return std::nullopt;
    for (const Language& language : LANGUAGES) {
        const auto& codes = language.detected_codes;
        if (std::find(codes.begin(), codes.end(), detected_code) != codes.end())
            return std::string(language.turkish_name);
    }
    return std::nullopt;
}

std::optional<std::string> platform_tag_of(std::string_view ocr_code) {
    const Language* language = by_ocr_code(ocr_code);
    if (!language) return std::nullopt;
    return std::string(language->platform_tag);
}

}  // namespace tolvaro::languages
