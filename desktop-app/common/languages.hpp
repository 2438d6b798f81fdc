#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

// The languages Tolvaro reads, under every code that names them, with the
// Turkish name the user sees: the one table the OCR, the translator and the
// engine's lines all look in.
namespace tolvaro::languages {

struct Language {
    std::string_view ocr_code;                       // Tesseract's, as the `ocr_languages` setting lists them
    std::string_view platform_tag;                   // BCP 47, for the platform OCR
    std::array<std::string_view, 3> detected_codes;  // what the translation service detects; "" fills
    std::string_view turkish_name;
};

// A detected "tr" is the target language itself, so Turkish has no detected code.
inline constexpr std::array<Language, 11> LANGUAGES = {{
    {"eng", "en", {"en"}, "İngilizce"},
    {"deu", "de", {"de"}, "Almanca"},
    {"spa", "es", {"es"}, "İspanyolca"},
    {"fra", "fr", {"fr"}, "Fransızca"},
    {"jpn", "ja", {"ja"}, "Japonca"},
    {"kor", "ko", {"ko"}, "Korece"},
    {"chi_sim", "zh-Hans", {"zh-CN", "zh-TW", "zh"}, "Çince"},
    {"ara", "ar", {"ar"}, "Arapça"},
    {"rus", "ru", {"ru"}, "Rusça"},
    {"por", "pt", {"pt"}, "Portekizce"},
    {"tur", "tr", {}, "Türkçe"},
}};

// The Turkish name of a Tesseract code; nothing for a code not in the table.
std::optional<std::string> name_of_ocr_code(std::string_view ocr_code);
// The Turkish name of a detected language code; nothing for "tr" and unknown codes.
std::optional<std::string> name_of_detected_code(std::string_view detected_code);
// The platform OCR's tag for a Tesseract code; nothing for a code not in the table.
std::optional<std::string> platform_tag_of(std::string_view ocr_code);

}  // namespace tolvaro::languages
