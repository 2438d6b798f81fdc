/*
 * Counts the cores open to the calling thread by its Linux affinity mask, else the machine's.
 */
#include "ocr/ppocr/process_cores.hpp"

#include <algorithm>
#include <thread>

#ifdef __linux__
#include <sched.h>
#endif

namespace tolvaro::ocr::ppocr {

int usable_cores() {
#ifdef __linux__
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
#endif
    // Also reached when sched_getaffinity fails; hardware_concurrency gives 0 when unknown, hence
    // the floor of 1.
    return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

}  // namespace tolvaro::ocr::ppocr
