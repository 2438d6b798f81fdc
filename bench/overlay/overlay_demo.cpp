// Opens the overlay windows in their states so they can be looked at.
//   tolvaro-overlay-demo                 panel with a sample result and its bubble
//   tolvaro-overlay-demo --show STATE    one state, left open (for screenshots)
//   tolvaro-overlay-demo --shots DIR     writes one PNG per state into DIR and exits
// States: empty, result, result-scrolled, skeleton, history, bubble,
// bubble-menu, selector.
#include "demo_data.hpp"
#include "overlay/dock_bubble.hpp"
#include "overlay/overlay_window.hpp"
#include "overlay/region_selector_window.hpp"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QPixmap>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>

#include <cstdio>
#include <cstring>
#include <memory>

using namespace tolvaro;
using namespace tolvaro::overlay;

namespace {

// The --shots run walks this list and uses each name as a file name. A name added here needs its
// branch in enter_state, because that loop uses the returned widget without testing it.
const char* const STATES[] = {"empty",  "result",      "result-scrolled", "skeleton",
                              "history", "bubble", "bubble-menu",     "selector"};

// Keeps handling events until the time is up, even when the queue runs empty, so timers and
// animations can advance. The 20 limits a single pass in milliseconds, so the clock is looked at
// often.
void settle(int ms = 150) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms) QApplication::processEvents(QEventLoop::AllEvents, 20);
}

// Puts the windows into `state`; returns the window that shows it.
QWidget* enter_state(const QString& state, OverlayWindow& panel, std::unique_ptr<RegionSelectorWindow>& selector) {
    if (state == "empty") {
        panel.show();
        return &panel;
    }
    if (state == "result" || state == "result-scrolled" || state == "history") {
        // Three older captures of 3, 4 and 5 words go in first, to give the history list something
        // to show. The first has a short sentence with Turkish letters, the other two a line too
        // long for the list.
        for (int i = 0; i < 3; ++i) {
            CaptureResult older = demo::result_with_words(3 + i);
            older.sentence = i == 0 ? "Şu an çok güzel görünüyorsun, İstanbul'a hoş geldin!"
                                    : older.sentence + " — a rather long subtitle line that is cut in the list";
            panel.update_content(older);
        }
        // Comes after the older captures, so this is the result the panel is left showing.
        panel.update_content(demo::sample_result(), demo::sample_known_words());
        panel.set_region_state(true);
        if (state == "history") panel.toggle_history();
        if (state == "result-scrolled") {
            // Down to the cards of the words already saved.
            settle();
            // The scroll range is known only once the cards are laid out, which is why events are
            // settled first. Half of the maximum is used, so a range of 0 to 600 scrolls to 300.
            // If the area is not found, the panel stays at the top.
            if (auto* area = panel.findChild<QScrollArea*>(panel_part::WORDS_SCROLL))
                area->verticalScrollBar()->setValue(area->verticalScrollBar()->maximum() / 2);
        }
        return &panel;
    }
    if (state == "skeleton") {
        panel.show();
        // Lets the panel finish appearing before its content is switched to the skeleton.
        settle();
        panel.show_loading_skeleton();
        return &panel;
    }
    if (state == "bubble" || state == "bubble-menu") {
        panel.show();
        panel.collapse_to_bubble();
        // The menu is opened on the bubble, so the panel has to be collapsed first. Both states
        // return the bubble itself as the widget to grab.
        if (state == "bubble-menu") panel.dock_bubble()->toggle_menu();
        return panel.dock_bubble();
    }
    if (state == "selector") {
        CaptureRegion region;
        region.left = 180;
        region.top = 420;
        region.width = 560;
        region.height = 90;
        // The caller's unique_ptr owns the window. The raw pointer returned below is valid only as
        // long as that owner keeps it.
        selector = std::make_unique<RegionSelectorWindow>(region);
        selector->show();
        selector->raise();
        selector->activateWindow();
        return selector.get();
    }
    // Null means an unknown state name; main turns it into exit code 2 when the name came from
    // --show.
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QString shots_dir, show_state;
    // Stops one short of the end so that argv[i + 1] exists. A flag given last without a value is
    // therefore ignored, and a repeated flag takes its last value.
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--shots") == 0) shots_dir = QString::fromLocal8Bit(argv[i + 1]);
        if (std::strcmp(argv[i], "--show") == 0) show_state = QString::fromLocal8Bit(argv[i + 1]);
    }

    // With both flags given, --shots wins and --show is not looked at.
    if (!shots_dir.isEmpty()) {
        if (!QDir().mkpath(shots_dir)) {
            std::fprintf(stderr, "cannot create %s\n", qPrintable(shots_dir));
            return 1;
        }
        for (const char* state : STATES) {
            // A new panel for each state, so that results fed in for one picture are not carried
            // into the next through the same window.
            OverlayWindow panel;
            std::unique_ptr<RegionSelectorWindow> selector;
            QWidget* shown = enter_state(state, panel, selector);
            settle(600);  // fades finish
            // The state "result-scrolled" becomes DIR/result-scrolled.png; an existing file of
            // that name is overwritten.
            const QString path = shots_dir + "/" + state + ".png";
            if (!shown->grab().save(path)) {
                std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
                return 1;
            }
            std::printf("%s\n", qPrintable(path));
        }
        return 0;
    }

    OverlayWindow panel;
    std::unique_ptr<RegionSelectorWindow> selector;
    // Only the pointer's being null matters here. The windows belong to the two locals above,
    // which live until exec() returns.
    if (!enter_state(show_state.isEmpty() ? QStringLiteral("result") : show_state, panel, selector)) {
        std::fprintf(stderr, "unknown state %s\n", qPrintable(show_state));
        return 2;
    }
    // Only the "selector" state fills this pointer. Finishing the selection then ends the event
    // loop and with it the program.
    if (selector) QObject::connect(selector.get(), &RegionSelectorWindow::selection_finished, &app, &QApplication::quit);
    return app.exec();
}
