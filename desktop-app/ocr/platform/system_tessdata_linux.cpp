// Tesseract's data folder outside Windows lies in a share folder, not beside
// the program: ask the program, which names it in its language list.
#include "ocr/language_packs.hpp"

#include "ocr/tesseract_runner.hpp"

#include <regex>

namespace tolvaro::ocr {

std::optional<std::filesystem::path> find_system_tessdata_dir(const std::string& tesseract_cmd) {
    auto run = run_program(tesseract_cmd, {"--list-langs"}, "", 10.0);
    if (!run.finished) return std::nullopt;
    // 'List of available languages in "/usr/share/tesseract-ocr/5/tessdata/" (3):'
    const std::string out = run.out + run.err;
    static const std::regex folder(R"re(languages in "([^"]+)")re");
    std::smatch match;
    if (!std::regex_search(out, match, folder)) return std::nullopt;
    std::filesystem::path dir(match[1].str());
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec)) return std::nullopt;
    // Drop the trailing separator so that paths compare and print cleanly.
    return dir.lexically_normal().string().back() == '/' ? dir.lexically_normal().parent_path()
                                                         : dir.lexically_normal();
}

}  // namespace tolvaro::ocr
