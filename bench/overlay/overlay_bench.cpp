// How long a render keeps the UI thread: update_content with 20 and 200
// words, against a skeleton switch in the same process. Prints medians of
// the call alone and of the call plus the event-loop pass that lays out,
// paints and deletes the previous cards.
//   tolvaro-overlay-bench [rounds]
#include "demo_data.hpp"
#include "overlay/overlay_window.hpp"

#include <QApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

using namespace tolvaro;
using namespace tolvaro::overlay;

namespace {

struct Timing {
    double call_ms;
    double total_ms;
};

// Takes the vector by value, so sorting leaves the caller's samples in order. The index is the
// middle for an odd count (41 samples read index 20) and the upper of the two middle ones for an
// even count. The vector must not be empty, which the floor of 3 rounds in main ensures.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Both figures come from one timer started before the step, so total_ms includes call_ms and is
// not an addition to it.
Timing measure(int rounds, const std::function<void()>& step) {
    std::vector<double> calls, totals;
    QElapsedTimer timer;
    for (int i = 0; i < rounds; ++i) {
        timer.start();
        step();
        const double call = timer.nsecsElapsed() / 1e6;
        // Widgets released with deleteLater are destroyed here, inside the timed span. No exec()
        // is running, and processEvents alone would leave those deletions queued, so old cards
        // would pile up from round to round.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QApplication::processEvents();
        const double total = timer.nsecsElapsed() / 1e6;
        calls.push_back(call);
        totals.push_back(total);
    }
    return {median(calls), median(totals)};
}

}  // namespace

int main(int argc, char** argv) {
    // Has to happen before QApplication is constructed, since that is when the platform plugin is
    // chosen. A value already in the environment wins.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // Text that is no number gives 0 from atoi and ends up as 3 rounds.
    const int rounds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 41;

    OverlayWindow panel;
    panel.show();
    const CaptureResult words20 = demo::result_with_words(20);
    const CaptureResult words200 = demo::result_with_words(200);
    const QSet<QString> known = {"brown", "şarkı"};

    measure(5, [&] { panel.update_content(words20, known); });  // warm-up: styles, fonts, history full
    const Timing skeleton = measure(rounds, [&] { panel.show_loading_skeleton(); });
    const Timing r20 = measure(rounds, [&] { panel.update_content(words20, known); });
    const Timing history = measure(rounds, [&] { panel.render_history_list(); });
    // Stays between the 20-word and the 200-word runs: the panel still holds the 20-word result
    // that the "repaint (20 cards)" row names.
    const Timing paint = measure(rounds, [&] { panel.repaint(); });
    const Timing r200 = measure(rounds, [&] { panel.update_content(words200, known); });

    std::printf("rounds %d (medians, ms)\n", rounds);
    std::printf("%-22s %10s %14s\n", "", "call", "call+events");
    std::printf("%-22s %10.2f %14.2f\n", "skeleton switch", skeleton.call_ms, skeleton.total_ms);
    std::printf("%-22s %10.2f %14.2f\n", "history rebuild (30)", history.call_ms, history.total_ms);
    std::printf("%-22s %10.2f %14.2f\n", "repaint (20 cards)", paint.call_ms, paint.total_ms);
    std::printf("%-22s %10.2f %14.2f\n", "update_content 20", r20.call_ms, r20.total_ms);
    std::printf("%-22s %10.2f %14.2f\n", "update_content 200", r200.call_ms, r200.total_ms);
    // Ratios compare the totals, not the bare calls: 12 ms against 4 ms prints 3.00.
    std::printf("ratio 20 words / skeleton   %.2f (call+events)\n", r20.total_ms / skeleton.total_ms);
    std::printf("ratio 200 words / 20 words  %.2f (call+events)\n", r200.total_ms / r20.total_ms);
    return 0;
}
