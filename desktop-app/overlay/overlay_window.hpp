#pragma once

#include "common/types.hpp"
#include "overlay/history_row.hpp"

#include <QPointer>
#include <QRect>
#include <QSet>
#include <QString>
#include <QWidget>

#include <optional>
#include <vector>

class QFrame;
class QLabel;
class QPropertyAnimation;
class QPushButton;
class QTimer;
class QVBoxLayout;

namespace tolvaro::overlay {

class DockBubble;

// The capture engine's main window: header, actions, status line, capture
// history and the last result with its word cards.
class OverlayWindow : public QWidget {
    Q_OBJECT

public:
    static constexpr int FADE_DURATION_MS = 320;
    static constexpr int EDGE_MARGIN = 8;
    static constexpr int MIN_WIDTH = 380;
    static constexpr int MIN_HEIGHT = 320;
    static constexpr int HISTORY_LIMIT = 30;
    static constexpr int SKELETON_PULSE_MS = 420;

    enum Edge { Left = 1, Right = 2, Top = 4, Bottom = 8 };
    using Edges = int;

    explicit OverlayWindow(QWidget* parent = nullptr);
    ~OverlayWindow() override;

    void fade_in();
    void fade_out();
    void set_region_state(bool selected);
    void set_status(const QString& text);
    void collapse_to_bubble();
    void expand_from_dock();
    void quick_capture_from_bubble();
    void on_capture_clicked();
    // Checks the watch-mode toggle without emitting `auto_capture_toggled`.
    void set_auto_capture_state(bool on);

    static QString icon_button_style();
    static QString primary_button_style(const QString& bg, const QString& fg, const QString& hover = {});
    static QString secondary_button_style();

    Edges get_resize_edges(QPoint pos) const;
    void update_cursor(QPoint pos);

    // Results view.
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
    void add_history_entry(const CaptureResult& data);
    void render_history_list();
    void replay_history_entry(const HistoryEntry& entry);
    void toggle_history();

    bool fade_running() const;

    bool region_selected = false;
    bool drag_active = false;
    QPoint drag_position;
    Edges resize_edges = 0;
    QRect resize_start_geometry;
    QPoint resize_start_global;

    DockBubble* dock_bubble = nullptr;
    QFrame* container = nullptr;
    QPushButton* history_btn = nullptr;
    QPushButton* collapse_btn = nullptr;
    QPushButton* close_btn = nullptr;
    QPushButton* capture_btn = nullptr;
    QPushButton* auto_capture_btn = nullptr;
    QPushButton* region_btn = nullptr;
    QPushButton* clear_region_btn = nullptr;
    QLabel* logo_label = nullptr;
    QLabel* status_label = nullptr;
    QFrame* history_panel = nullptr;
    QWidget* history_list_widget = nullptr;
    QVBoxLayout* history_list_layout = nullptr;
    QFrame* sentence_card = nullptr;
    QLabel* eng_label = nullptr;
    QLabel* tr_label = nullptr;
    QWidget* words_widget = nullptr;
    QVBoxLayout* words_layout = nullptr;

    std::vector<HistoryEntry> capture_history;
    std::vector<QFrame*> skeleton_widgets;
    QTimer* skeleton_anim = nullptr;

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
    void init_ui();
    void _render(const CaptureResult& data, const QSet<QString>& known_words);
    void _clear_word_cards();
    void _resize_skeleton_bars();
    void _start_skeleton_pulse();
    void _tick_skeleton_pulse();
    void _start_fade(double from, double to, bool fading_out);

    QPointer<QPropertyAnimation> _fade_anim;
    bool _fading_out = false;
    int _pulse_state = 0;
    QSet<QString> _last_known_words;  // empty until the first render
};

}  // namespace tolvaro::overlay
