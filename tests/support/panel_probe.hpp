/*
 * Gives tests direct pointers to the widgets inside an overlay window. Building a probe looks up
 * each part once and records a test failure for a missing one, apart from the logo; the two list
 * layouts are then taken from their widgets. The pointers are a snapshot, while skeleton_items
 * walks the words layout anew at each call.
 */
#pragma once

// The overlay panel's parts as tests look at them, found by the object names
// the panel gives them: the panel keeps its widgets to itself.

#include "overlay/dock_bubble.hpp"
#include "overlay/overlay_window.hpp"

#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <vector>

namespace tolvaro::testing {

template <typename T>
T* panel_find(const overlay::OverlayWindow& w, const char* name) {
    T* found = w.findChild<T*>(QString::fromLatin1(name));
    // ADD_FAILURE marks the test as failed but does not stop it, so the caller still receives the
    // null pointer.
    if (!found) ADD_FAILURE() << "the panel has no part named " << name;
    return found;
}

struct PanelProbe {
    explicit PanelProbe(const overlay::OverlayWindow& w)
        : container(panel_find<QFrame>(w, overlay::panel_part::CONTAINER)),
          logo_label(w.findChild<QLabel*>(QString::fromLatin1(overlay::panel_part::LOGO))),  // absent without the logo file
          history_btn(panel_find<QPushButton>(w, overlay::panel_part::HISTORY_BUTTON)),
          collapse_btn(panel_find<QPushButton>(w, overlay::panel_part::COLLAPSE_BUTTON)),
          close_btn(panel_find<QPushButton>(w, overlay::panel_part::CLOSE_BUTTON)),
          capture_btn(panel_find<QPushButton>(w, overlay::panel_part::CAPTURE_BUTTON)),
          auto_capture_btn(panel_find<QPushButton>(w, overlay::panel_part::AUTO_CAPTURE_BUTTON)),
          region_btn(panel_find<QPushButton>(w, overlay::panel_part::REGION_BUTTON)),
          clear_region_btn(panel_find<QPushButton>(w, overlay::panel_part::CLEAR_REGION_BUTTON)),
          status_label(panel_find<QLabel>(w, overlay::panel_part::STATUS)),
          history_panel(panel_find<QFrame>(w, overlay::panel_part::HISTORY_PANEL)),
          history_list_widget(panel_find<QWidget>(w, overlay::panel_part::HISTORY_LIST)),
          history_list_layout(qobject_cast<QVBoxLayout*>(history_list_widget->layout())),
          eng_label(panel_find<QLabel>(w, overlay::panel_part::SENTENCE)),
          tr_label(panel_find<QLabel>(w, overlay::panel_part::TRANSLATION)),
          words_widget(panel_find<QWidget>(w, overlay::panel_part::WORDS)),
          words_layout(qobject_cast<QVBoxLayout*>(words_widget->layout())) {}

    // The skeleton's bars in the results area, top to bottom.
    std::vector<QFrame*> skeleton_items() const {
        std::vector<QFrame*> items;
        for (int i = 0; i < words_layout->count(); ++i) {
            auto* item = qobject_cast<QFrame*>(words_layout->itemAt(i)->widget());
            // QLabel is a QFrame too, so the cast alone would let labels through; the object name
            // picks out the bars. Layout items without a widget, such as spacers, give null and
            // are skipped.
            if (item && item->objectName() == QLatin1String(overlay::panel_part::SKELETON_ITEM)) items.push_back(item);
        }
        return items;
    }

    // These are plain pointers into the window's own widgets, so a probe must not be used after
    // its window is gone.
    QFrame* container;
    QLabel* logo_label;
    QPushButton* history_btn;
    QPushButton* collapse_btn;
    QPushButton* close_btn;
    QPushButton* capture_btn;
    QPushButton* auto_capture_btn;
    QPushButton* region_btn;
    QPushButton* clear_region_btn;
    QLabel* status_label;
    QFrame* history_panel;
    QWidget* history_list_widget;
    // Must stay declared after history_list_widget: members are initialised in declaration order,
    // and this one is read from that widget. The same holds for words_layout and words_widget.
    QVBoxLayout* history_list_layout;
    QLabel* eng_label;
    QLabel* tr_label;
    QWidget* words_widget;
    QVBoxLayout* words_layout;
};

inline PanelProbe probe(const overlay::OverlayWindow& w) { return PanelProbe(w); }

}  // namespace tolvaro::testing
