#pragma once

namespace tolvaro::ocr::ppocr {

// Sets an environment variable of this process (ASCII name and value);
// false when it could not be set.
bool set_process_variable(const char* name, const char* value);

}  // namespace tolvaro::ocr::ppocr
