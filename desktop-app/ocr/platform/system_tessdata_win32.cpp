// On Windows Tesseract reads the tessdata folder beside its program. A bare
// program name (found on the search path) names no file, so no folder.
#include "ocr/language_packs.hpp"

namespace tolvaro::ocr {

std::optional<std::filesystem::path> find_system_tessdata_dir(const std::string& tesseract_cmd) {
    std::error_code ec;
    const std::filesystem::path program(tesseract_cmd);
    if (!std::filesystem::is_regular_file(program, ec)) return std::nullopt;
    auto dir = program.parent_path() / "tessdata";
    if (!std::filesystem::is_directory(dir, ec)) return std::nullopt;
    return dir;
}

}  // namespace tolvaro::ocr
