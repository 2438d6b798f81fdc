#pragma once

namespace tolvaro::ocr::ppocr {

// Cores this process may run on (its affinity mask, which taskset, a
// container or the user may narrow), at least 1; the machine's count where
// the system cannot say.
int usable_cores();

}  // namespace tolvaro::ocr::ppocr
