#include "ocr/ppocr/process_cores.hpp"

#include <windows.h>

#include <algorithm>
#include <bitset>
#include <thread>

namespace tolvaro::ocr::ppocr {

int usable_cores() {
    DWORD_PTR process = 0, system = 0;
    // The mask covers the process's processor group, which is all a thread
    // pool started here runs on.
    if (::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system) && process != 0)
        return std::max(1, static_cast<int>(std::bitset<sizeof(DWORD_PTR) * 8>(process).count()));
    return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

}  // namespace tolvaro::ocr::ppocr
