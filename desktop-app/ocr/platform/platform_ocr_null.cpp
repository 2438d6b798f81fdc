// No platform text recogniser outside Windows.
#include "ocr/platform_ocr.hpp"

namespace tolvaro::ocr {

std::unique_ptr<PlatformOcr> PlatformOcr::load() { return nullptr; }

}  // namespace tolvaro::ocr
