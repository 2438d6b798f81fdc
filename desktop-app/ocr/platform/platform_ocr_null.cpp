// No platform text recogniser outside Windows, nor in the MinGW build
// (Windows.Media.Ocr is reached through C++/WinRT, which only MSVC builds).
#include "ocr/platform_ocr.hpp"

namespace tolvaro::ocr {

std::unique_ptr<PlatformOcr> PlatformOcr::load() { return nullptr; }

}  // namespace tolvaro::ocr
