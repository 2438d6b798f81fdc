#pragma once

#include "common/types.hpp"
#include "history/capture_history.hpp"
#include "overlay/frameless_resize.hpp"
#include "overlay/history_row.hpp"
#include "overlay/loading_skeleton.hpp"

#include <QPointer>
#include <QSet>
#include <QString>
#include <QWidget>

class QFrame;
class QLabel;
class QPropertyAnimation;
class QPushButton;
class QVBoxLayout;

namespace tolvaro::overlay {

class DockBubble;

// The object names of the panel's parts, by which tests and tools find them.
namespace panel_part {
inline constexpr char CONTAINER[] = "overlayContainer";
inline constexpr char LOGO[] = "logoLabel";
inline constexpr char HISTORY_BUTTON[] = "historyButton";
inline constexpr char COLLAPSE_BUTTON[] = "collapseButton";
inline constexpr char CLOSE_BUTTON[] = "closeButton";
inline constexpr char CAPTURE_BUTTON[] = "captureButton";
inline constexpr char AUTO_CAPTURE_BUTTON[] = "autoCaptureButton";
inline constexpr char REGION_BUTTON[] = "regionButton";
inline constexpr char CLEAR_REGION_BUTTON[] = "clearRegionButton";
inline constexpr char STATUS[] = "statusLabel";
inline constexpr char HISTORY_PANEL[] = "historyPanel";
inline constexpr char HISTORY_LIST[] = "historyList";
inline constexpr char SENTENCE[] = "sentenceLabel";
inline constexpr char TRANSLATION[] = "translationLabel";
inline constexpr char WORDS[] = "wordsArea";
inline constexpr char WORDS_SCROLL[] = "wordsScroll";
inline constexpr const char* SKELETON_ITEM = LoadingSkeleton::ITEM_NAME;
}  // namespace panel_part

// The capture engine's main window: header, actions, status line, capture
// history and the last result with its word cards. It shows what it is given;
// the history it lists is a model the controller may ask.
class OverlayWindow : public QWidget {
    Q_OBJECT

public:
    static constexpr int FADE_DURATION_MS = 320;
    static constexpr int MIN_WIDTH = 380;
    static constexpr int MIN_HEIGHT = 320;

    explicit OverlayWindow(QWidget* parent = nullptr);
    ~OverlayWindow() override;

    // Shows (or raises) the panel and gives it the keyboard focus.
    void fade_in();
    // Shows (or raises) the panel and leaves the focus where it is, with the
    // program the user is in; a click into the panel then takes it.
    void show_without_focus();
    void fade_out();
    bool fade_running() const;
    void set_region_state(bool selected);
    bool region_selected() const { return _region_selected; }
    void set_status(const QString& text);
    void collapse_to_bubble();
    void expand_from_dock();
    void quick_capture_from_bubble();
    void on_capture_clicked();
    // Checks the watch-mode toggle without emitting `auto_capture_toggled`.
    void set_auto_capture_state(bool on);

    // The bubble the panel collapses into; a window of its own.
    DockBubble* dock_bubble() const { return _dock_bubble; }

    // Results view. `known_words` are the dictionary's words, lower case.
    // Shown without taking the focus.
    void update_content(const CaptureResult& data, const QSet<QString>& known_words = {});
    void show_loading_skeleton();
    // A watch result: rendered and remembered without showing, raising or
    // activating any window. When the panel is not on screen the result waits
    // in it and the bubble says that something new arrived.
    void show_result_quietly(const CaptureResult& data, const QSet<QString>& known_words = {});
    // The end of a save of `word`: the cards that asked for it show it; a
    // saved word counts as known when a history entry is replayed.
    void show_save_outcome(const QString& word, bool saved, const QString& reason);

    // Capture history.
    const history::CaptureHistory& history() const { return _history; }
    void render_history_list();
    void replay_history_entry(const history::HistoryEntry& entry);
    void toggle_history();

signals:
    void add_to_dictionary(const QString& word, const QString& translation, const QString& example,
                           const QString& type, const QString& language);
    void trigger_capture_signal();
    // The user switched watch mode with the panel's toggle.
    void auto_capture_toggled(bool on);
    void select_region_signal();
    void clear_region_signal();

protected:
    void showEvent(QShowEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void _init_ui();
    void _remember(const CaptureResult& data);
    void _render(const CaptureResult& data);
    void _clear_word_cards();
    void _start_fade(double from, double to, bool fading_out);
    void _appear(bool take_focus);

    history::CaptureHistory _history;
    FramelessResize _frame;
    LoadingSkeleton _skeleton;
    QPointer<QPropertyAnimation> _fade_anim;
    bool _fading_out = false;
    bool _region_selected = false;

    DockBubble* _dock_bubble = nullptr;
    QPushButton* _auto_capture_btn = nullptr;
    QPushButton* _region_btn = nullptr;
    QPushButton* _clear_region_btn = nullptr;
    QLabel* _status_label = nullptr;
    QFrame* _history_panel = nullptr;
    QWidget* _history_list_widget = nullptr;
    QVBoxLayout* _history_list_layout = nullptr;
    QFrame* _sentence_card = nullptr;
    QLabel* _eng_label = nullptr;
    QLabel* _tr_label = nullptr;
    QWidget* _words_widget = nullptr;
    QVBoxLayout* _words_layout = nullptr;
};

}  // namespace tolvaro::overlay
