/*
 * Checks that the default thread count follows the calling thread's CPU affinity: a scoped guard
 * narrows the mask, the counts are read under it, and its destructor restores the mask.
 */
#include "ocr/ppocr/ppocr_engine.hpp"
#include "ocr/ppocr/process_cores.hpp"

#include <sched.h>

#include <gtest/gtest.h>

namespace tolvaro::ocr {
namespace {

// The calling thread's affinity narrowed for the test's span, as taskset or a
// container narrows a process's.
class NarrowedAffinity {
public:
    explicit NarrowedAffinity(int cores) {
        _ok = ::sched_getaffinity(0, sizeof _saved, &_saved) == 0;
        cpu_set_t narrow;
        CPU_ZERO(&narrow);
        // Keeps the lowest-numbered CPUs already allowed: with 2, 5 and 7 allowed and two wanted,
        // 2 and 5 stay.
        for (int cpu = 0, kept = 0; cpu < CPU_SETSIZE && kept < cores; ++cpu)
            if (CPU_ISSET(cpu, &_saved)) CPU_SET(cpu, &narrow), ++kept;
        _ok = _ok && ::sched_setaffinity(0, sizeof narrow, &narrow) == 0;
    }
    ~NarrowedAffinity() { ::sched_setaffinity(0, sizeof _saved, &_saved); }
    NarrowedAffinity(const NarrowedAffinity&) = delete;
    NarrowedAffinity& operator=(const NarrowedAffinity&) = delete;
    bool ok() const { return _ok; }

private:
    cpu_set_t _saved;
    bool _ok = false;
};

TEST(PpOcrThreads, DefaultCountFollowsTheCoresTheProcessMayUse) {
    const int available = ppocr::usable_cores();
    struct Case {
        int cores, threads;
    };
    // The expected threads are half the cores rounded up, except that 9 gives 4, not 5.
    for (const Case c : {Case{1, 1}, Case{2, 1}, Case{3, 2}, Case{4, 2}, Case{9, 4}}) {
        if (c.cores > available) continue;  // this machine lets the test have fewer
        // Must end with each pass: from a mask still cut to one core, the next case could not pick
        // two.
        NarrowedAffinity narrowed(c.cores);
        ASSERT_TRUE(narrowed.ok());
        EXPECT_EQ(ppocr::usable_cores(), c.cores);
        EXPECT_EQ(PpOcrSettings{}.effective_threads(), c.threads) << c.cores << " cores";
    }
    PpOcrSettings asked;
    // A count set explicitly is returned as it stands, even above the table's highest.
    asked.intra_op_threads = 6;
    EXPECT_EQ(asked.effective_threads(), 6);
}

}  // namespace
}  // namespace tolvaro::ocr
