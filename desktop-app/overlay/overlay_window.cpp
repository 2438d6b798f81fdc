/*
 * Builds the translator panel and moves it between waiting, loading, result and history views,
 * handing over to the dock bubble when it collapses. A capture click puts up the skeleton and
 * emits trigger_capture_signal; results arrive through update_content, which brings the panel up,
 * or show_result_quietly, which marks the bubble when the panel is away. Both set the known words,
 * render, then remember. In _words_layout the sentence card stays first and a stretch last, with
 * cards or skeleton frames between them. _appear and _start_fade control visibility, and
 * _fading_out marks a panel on its way out.
 */
#include "overlay/overlay_window.hpp"

#include "common/logging.hpp"
#include "overlay/button_styles.hpp"
#include "overlay/dock_bubble.hpp"
#include "overlay/theme.hpp"
#include "overlay/window_focus.hpp"
#include "overlay/word_widget.hpp"

#include <QDateTime>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>
#include <set>
#include <string>

namespace tolvaro::overlay {
namespace {

const logging::Logger LOG("overlay");

QString qs(const std::string& text) { return QString::fromStdString(text); }

// Takes every widget except `keep` out of `layout`, last to first. The
// widgets are only scheduled for deletion: the caller may be running inside
// one of their own event handlers.
void take_widgets_out(QVBoxLayout* layout, const QWidget* keep) {
    // Going backwards keeps the indexes still to be visited valid after an item is removed.
    for (int i = layout->count() - 1; i >= 0; --i) {
        QWidget* widget = layout->itemAt(i)->widget();
        // Stretches have no widget and stay, which the insertions before the last item rely on.
        if (!widget || widget == keep) continue;
        // takeAt hands the layout item to the caller; deleting it does not delete the widget.
        delete layout->takeAt(i);
        // Deletion waits for the event loop, so the widget is hidden now or it would remain on
        // screen outside the layout.
        widget->hide();
        widget->deleteLater();
    }
}

// The scroll area takes ownership of `content`, which is why callers create it without a parent.
// The returned area has no parent either until it is added to a layout.
QScrollArea* make_scroll_area(QWidget* content) {
    auto* area = new QScrollArea;
    area->setFrameShape(QFrame::NoFrame);
    area->setWidgetResizable(true);
    area->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; border: none; }"));
    content->setStyleSheet(QStringLiteral("background: transparent;"));
    area->setWidget(content);
    return area;
}

std::set<std::string> to_std_set(const QSet<QString>& words) {
    std::set<std::string> out;
    for (const QString& word : words) out.insert(word.toStdString());
    return out;
}

}  // namespace

OverlayWindow::OverlayWindow(QWidget* parent)
    : QWidget(parent), _frame(this, QSize(MIN_WIDTH, MIN_HEIGHT)), _skeleton(this) {
    // _frame and _skeleton already hold `this` by now; the base QWidget is complete, so _frame
    // could turn on mouse tracking in its constructor.
    apply_window_setup(this);
    _dock_bubble = new DockBubble;
    connect(_dock_bubble, &DockBubble::expand_requested, this, &OverlayWindow::expand_from_dock);
    connect(_dock_bubble, &DockBubble::quick_capture_requested, this, &OverlayWindow::quick_capture_from_bubble);
    _init_ui();
}

// The bubble is a window of its own, so the panel owns it by hand.
OverlayWindow::~OverlayWindow() { delete _dock_bubble; }

void OverlayWindow::_init_ui() {
    setMinimumSize(MIN_WIDTH, MIN_HEIGHT);
    resize(470, 620);
    const QScreen* screen = QGuiApplication::primaryScreen();
    const int available_width = screen ? screen->availableGeometry().width() : 0;
    // On a 1920-pixel-wide area this gives x = 1400, which leaves 50 pixels to the right of the
    // 470-pixel panel. Narrow screens, or none at all, fall back to 36.
    move(std::max(36, available_width - 520), 70);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* container = new QFrame(this);
    container->setObjectName(panel_part::CONTAINER);
    container->setStyleSheet(
        QStringLiteral("QFrame#overlayContainer { background: %1; border: 1px solid %2; border-radius: 22px; }"
                       "QLabel { color: %3; font-family: %4; }")
            .arg(OX_BG, OX_BORDER, TEXT_LIGHT, FONT_FAMILY));
    outer->addWidget(container);

    auto* main_layout = new QVBoxLayout(container);
    main_layout->setContentsMargins(16, 14, 16, 16);
    main_layout->setSpacing(10);

    // Header.
    auto* header = new QHBoxLayout;
    header->setSpacing(8);
    // The logo is optional; without it the header starts with the titles.
    if (auto logo = load_logo()) {
        auto* logo_label = new QLabel(container);
        logo_label->setObjectName(panel_part::LOGO);
        logo_label->setPixmap(
            tint_pixmap(*logo, GOLD).scaled(26, 26, Qt::KeepAspectRatio, Qt::SmoothTransformation));
        header->addWidget(logo_label);
    }
    auto* titles = new QVBoxLayout;
    titles->setSpacing(1);
    auto* title = new QLabel(QStringLiteral("Tolvaro"), container);
    title->setStyleSheet(QStringLiteral("font-size: 13px; font-weight: 600; color: %1;").arg(TEXT_LIGHT));
    auto* subtitle = new QLabel(QStringLiteral("Alt Yazı Çevirici"), container);
    subtitle->setStyleSheet(QStringLiteral("font-size: 11px; color: %1;").arg(TEXT_MUTED_1));
    titles->addWidget(title);
    titles->addWidget(subtitle);
    header->addLayout(titles);
    header->addStretch();

    auto icon_button = [container](const char* kind, const char* name, const QString& tooltip) {
        auto* button = make_icon_button(new QPushButton(container), QString::fromLatin1(kind), tooltip);
        button->setObjectName(name);
        button->setCursor(Qt::PointingHandCursor);
        button->setFixedSize(38, 32);
        button->setStyleSheet(icon_button_style());
        return button;
    };
    QPushButton* history_btn = icon_button("history", panel_part::HISTORY_BUTTON, QStringLiteral("Geçmiş"));
    QPushButton* collapse_btn = icon_button("collapse", panel_part::COLLAPSE_BUTTON, QStringLiteral("Daireye Küçült"));
    QPushButton* close_btn = icon_button("close", panel_part::CLOSE_BUTTON, QStringLiteral("Kapat"));
    connect(history_btn, &QPushButton::clicked, this, &OverlayWindow::toggle_history);
    connect(collapse_btn, &QPushButton::clicked, this, &OverlayWindow::collapse_to_bubble);
    connect(close_btn, &QPushButton::clicked, this, &OverlayWindow::fade_out);
    header->addWidget(history_btn);
    header->addWidget(collapse_btn);
    header->addWidget(close_btn);
    main_layout->addLayout(header);

    // Actions.
    auto* actions = new QHBoxLayout;
    actions->setSpacing(8);
    auto* capture_btn = new QPushButton(QStringLiteral("Ekran Yakala"), container);
    capture_btn->setObjectName(panel_part::CAPTURE_BUTTON);
    capture_btn->setStyleSheet(primary_button_style(GOLD, GOLD_INK, GOLD_LIGHT));
    _region_btn = new QPushButton(QStringLiteral("Bölge Seç"), container);
    _region_btn->setObjectName(panel_part::REGION_BUTTON);
    _region_btn->setStyleSheet(secondary_button_style());
    _clear_region_btn = new QPushButton(QStringLiteral("Sil"), container);
    _clear_region_btn->setObjectName(panel_part::CLEAR_REGION_BUTTON);
    _clear_region_btn->setFixedWidth(64);
    _clear_region_btn->setStyleSheet(secondary_button_style());
    // Stays hidden until set_region_state reports a region, as there is nothing to clear before
    // that.
    _clear_region_btn->hide();
    _auto_capture_btn = new QPushButton(QStringLiteral("Otomatik"), container);
    _auto_capture_btn->setObjectName(panel_part::AUTO_CAPTURE_BUTTON);
    _auto_capture_btn->setToolTip(QStringLiteral("Otomatik Yakala"));
    // A checkable button flips its own state on a click, before `clicked` goes out, so the look
    // changes ahead of any answer. set_auto_capture_state can set it back.
    _auto_capture_btn->setCheckable(true);
    _auto_capture_btn->setStyleSheet(secondary_button_style() +
                                     QStringLiteral("QPushButton:checked { background: %1; color: %2; border-color: %1; }")
                                         .arg(EMERALD, EMERALD_INK));
    for (QPushButton* button : {capture_btn, _auto_capture_btn, _region_btn, _clear_region_btn})
        button->setCursor(Qt::PointingHandCursor);
    // Goes through on_capture_clicked rather than straight to the signal, so the loading view is
    // up before the capture is requested.
    connect(capture_btn, &QPushButton::clicked, this, &OverlayWindow::on_capture_clicked);
    connect(_auto_capture_btn, &QPushButton::clicked, this, &OverlayWindow::auto_capture_toggled);
    connect(_region_btn, &QPushButton::clicked, this, &OverlayWindow::select_region_signal);
    connect(_clear_region_btn, &QPushButton::clicked, this, &OverlayWindow::clear_region_signal);
    actions->addWidget(capture_btn, 1);
    actions->addWidget(_auto_capture_btn);
    actions->addWidget(_region_btn, 1);
    actions->addWidget(_clear_region_btn);
    main_layout->addLayout(actions);

    // Status line.
    _status_label = new QLabel(QStringLiteral("Bir kez bölge seçmen yeterli.\nSonra Ekran Yakala ile o an ekranda "
                                              "görünen alt yazıyı çevirebilirsin."),
                               container);
    _status_label->setObjectName(panel_part::STATUS);
    _status_label->setTextFormat(Qt::PlainText);
    _status_label->setWordWrap(true);
    _status_label->setStyleSheet(QStringLiteral("background: %1; color: %2; border: 1px solid %3; border-radius: 14px;"
                                                " padding: 12px; font-size: 12px;")
                                     .arg(OX_BG_RAISED, TEXT_MUTED_3, OX_BORDER));
    main_layout->addWidget(_status_label);

    // History.
    _history_panel = new QFrame(container);
    _history_panel->setObjectName(panel_part::HISTORY_PANEL);
    _history_panel->setStyleSheet(
        QStringLiteral("QFrame { background: %1; border: 1px solid %2; border-radius: 14px; }").arg(OX_BG_MUTED, OX_BORDER));
    auto* history_layout = new QVBoxLayout(_history_panel);
    history_layout->setContentsMargins(10, 10, 10, 10);
    history_layout->setSpacing(6);
    auto* history_title = new QLabel(QStringLiteral("Bu oturumda yakalananlar"), _history_panel);
    history_title->setStyleSheet(
        QStringLiteral("font-size: 11px; font-weight: 700; color: %1; letter-spacing: 0.5px;").arg(TEXT_MUTED_1));
    history_layout->addWidget(history_title);
    _history_list_widget = new QWidget;
    _history_list_widget->setObjectName(panel_part::HISTORY_LIST);
    _history_list_layout = new QVBoxLayout(_history_list_widget);
    _history_list_layout->setContentsMargins(0, 0, 0, 0);
    _history_list_layout->setSpacing(4);
    _history_list_layout->addStretch();
    QScrollArea* history_scroll = make_scroll_area(_history_list_widget);
    history_scroll->setFixedHeight(160);
    history_layout->addWidget(history_scroll);
    _history_panel->hide();
    main_layout->addWidget(_history_panel);

    // Results.
    _words_widget = new QWidget;
    _words_widget->setObjectName(panel_part::WORDS);
    _words_layout = new QVBoxLayout(_words_widget);
    _words_layout->setContentsMargins(0, 0, 0, 0);
    _words_layout->setSpacing(6);
    // This card lives as long as _words_widget: _clear_word_cards passes it as the widget to keep,
    // and a new result only changes its two labels.
    _sentence_card = new QFrame(_words_widget);
    _sentence_card->setObjectName(QStringLiteral("sentenceCard"));
    _sentence_card->setStyleSheet(QStringLiteral("QFrame#sentenceCard { background: qlineargradient(x1:0, y1:0, x2:1, "
                                                 "y2:1, stop:0 %1, stop:1 %2); border: 1px solid %3;"
                                                 " border-radius: 16px; }")
                                      .arg(OX_BG_RAISED, OX_BG_MUTED, OX_BORDER_L));
    auto* sentence_layout = new QVBoxLayout(_sentence_card);
    sentence_layout->setContentsMargins(14, 12, 14, 12);
    sentence_layout->setSpacing(6);
    // Recognised text and its translation are outside input: plain text only.
    _eng_label = new QLabel(_sentence_card);
    _eng_label->setObjectName(panel_part::SENTENCE);
    _eng_label->setTextFormat(Qt::PlainText);
    _eng_label->setWordWrap(true);
    _eng_label->setStyleSheet(
        QStringLiteral("font-size: 16px; font-weight: 700; color: %1; background: transparent;").arg(GOLD_LIGHT));
    _tr_label = new QLabel(_sentence_card);
    _tr_label->setObjectName(panel_part::TRANSLATION);
    _tr_label->setTextFormat(Qt::PlainText);
    _tr_label->setWordWrap(true);
    _tr_label->setStyleSheet(
        QStringLiteral("font-size: 15px; font-weight: 600; color: %1; background: transparent;").arg(EMERALD_LIGHT));
    sentence_layout->addWidget(_eng_label);
    sentence_layout->addWidget(_tr_label);
    _words_layout->addWidget(_sentence_card);
    // Must remain the last item: word cards and skeleton frames are inserted at count() - 1, just
    // above it, and it pushes them to the top.
    _words_layout->addStretch();
    QScrollArea* words_scroll = make_scroll_area(_words_widget);
    words_scroll->setObjectName(panel_part::WORDS_SCROLL);
    // The stretch factor gives spare height to the results, so resizing the panel does not stretch
    // the header or the status line.
    main_layout->addWidget(words_scroll, 1);
}

// ---- Fades ----

bool OverlayWindow::fade_running() const {
    return _fade_anim && _fade_anim->state() == QAbstractAnimation::Running;
}

// Replaces the running fade, if there is one, so that only one animation drives the opacity.
// `fading_out` also decides whether the panel is hidden at the end.
void OverlayWindow::_start_fade(double from, double to, bool fading_out) {
    if (_fade_anim) {
        // The stopped fade's finishing step must not run any more.
        disconnect(_fade_anim, nullptr, this, nullptr);
        _fade_anim->stop();
    }
    auto* anim = new QPropertyAnimation(this, "windowOpacity", this);
    anim->setDuration(FADE_DURATION_MS);
    anim->setStartValue(from);
    anim->setEndValue(to);
    anim->setEasingCurve(fading_out ? QEasingCurve::InCubic : QEasingCurve::OutCubic);
    if (fading_out) {
        connect(anim, &QPropertyAnimation::finished, this, [this] {
            _fading_out = false;
            // Hidden first, then made opaque again: the other order would flash the panel at full
            // strength. The reset matters for a later show that does not come through _appear.
            hide();
            setWindowOpacity(1.0);
        });
    }
    _fade_anim = anim;
    // Set on each start, so a fade-in that replaces a fade-out also withdraws the pending hide.
    _fading_out = fading_out;
    anim->start(QAbstractAnimation::DeleteWhenStopped);
}

void OverlayWindow::fade_in() { _appear(true); }

void OverlayWindow::show_without_focus() { _appear(false); }

// Handles three states: a hidden panel is shown and faded in, one fading out is turned round, and
// one already up or fading in is left to it. In each case the panel is then raised, and
// `take_focus` decides whether it is also activated.
void OverlayWindow::_appear(bool take_focus) {
    if (!isVisible()) {
        // Made transparent before it is shown, so the first frame does not appear at full opacity.
        setWindowOpacity(0.0);
        if (take_focus) show();
        else overlay::show_without_focus(*this);
        _start_fade(0.0, 1.0, false);
    } else if (_fading_out && fade_running()) {
        // A fade-out still running would hide what the caller wants shown
        // (a result arriving right after a close): bring the panel back.
        _start_fade(windowOpacity(), 1.0, false);
    }
    if (!take_focus) {
        raise_without_focus(*this);
        return;
    }
    raise();
    activateWindow();
}

// Starts at the present opacity, so closing during a fade-in does not jump to full strength first.
// The panel remains visible to Qt until the fade finishes.
void OverlayWindow::fade_out() { _start_fade(windowOpacity(), 0.0, true); }

void OverlayWindow::set_region_state(bool selected) {
    _region_selected = selected;
    _region_btn->setText(selected ? QStringLiteral("Bölge Güncelle") : QStringLiteral("Bölge Seç"));
    _clear_region_btn->setVisible(selected);
}

void OverlayWindow::set_status(const QString& text) { _status_label->setText(text); }

// setChecked does not emit `clicked`, so setting the state from outside does not come back as an
// auto_capture_toggled signal.
void OverlayWindow::set_auto_capture_state(bool on) { _auto_capture_btn->setChecked(on); }

void OverlayWindow::collapse_to_bubble() {
    fade_out();
    // The menu is closed before the bubble is shown, because its showEvent starts the idle
    // countdown only with the menu closed. Docking has no effect once the user has dragged the
    // bubble.
    _dock_bubble->hide_menu();
    _dock_bubble->dock_to_right();
    _dock_bubble->show();
    _dock_bubble->raise();
    _dock_bubble->activateWindow();
}

void OverlayWindow::expand_from_dock() {
    // showEvent hides the bubble too, but it does not run when the panel is still fading out and
    // so never left the screen. Hiding it here covers that case.
    _dock_bubble->hide();
    fade_in();
}

void OverlayWindow::quick_capture_from_bubble() {
    // The panel is already up when on_capture_clicked asks for it again through the skeleton, so
    // the fade started here simply carries on.
    expand_from_dock();
    on_capture_clicked();
}

void OverlayWindow::on_capture_clicked() {
    // The skeleton first, so the previous sentence never stands beside a
    // capture in progress.
    show_loading_skeleton();
    emit trigger_capture_signal();
}

// ---- Window events ----

void OverlayWindow::showEvent(QShowEvent* event) {
    // Runs however the panel came to be shown, so the two do not stand side by side, and a waiting
    // result counts as seen once the panel opens.
    _dock_bubble->hide();
    _dock_bubble->clear_new_result();
    QWidget::showEvent(event);
}

void OverlayWindow::paintEvent(QPaintEvent* event) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::transparent);
    painter.drawRoundedRect(rect(), 22, 22);
    // Ended explicitly, since only one painter may be active on a widget when the base class
    // paints.
    painter.end();
    QWidget::paintEvent(event);
}

void OverlayWindow::mousePressEvent(QMouseEvent* event) {
    // The frame helper takes left presses only; other buttons get the default handling.
    if (!_frame.press(event)) QWidget::mousePressEvent(event);
}

void OverlayWindow::mouseMoveEvent(QMouseEvent* event) { _frame.move(event); }

void OverlayWindow::mouseReleaseEvent(QMouseEvent* event) {
    _frame.release(event);
    QWidget::mouseReleaseEvent(event);
}

// ---- Results view ----

void OverlayWindow::update_content(const CaptureResult& data, const QSet<QString>& known_words) {
    // Must come before _render, which asks _history about each word to mark its card as known.
    _history.set_known_words(to_std_set(known_words));
    _render(data);
    _remember(data);
    // A result of the hot-key comes while the user is in another program.
    show_without_focus();
}

void OverlayWindow::show_result_quietly(const CaptureResult& data, const QSet<QString>& known_words) {
    _history.set_known_words(to_std_set(known_words));
    _render(data);
    _remember(data);
    LOG.info("Watch result shown: " + data.sentence);
    // A panel that is fading out counts as gone: the result would vanish with it, so the bubble
    // announces it instead. A panel that stays needs nothing more, as the new content is already
    // in it.
    if (isVisible() && !_fading_out) return;
    // Only a hidden bubble is reset and docked. One already on screen keeps its place and an open
    // menu.
    if (!_dock_bubble->isVisible()) {
        _dock_bubble->hide_menu();
        _dock_bubble->dock_to_right();
        _dock_bubble->show_without_focus();
    }
    // Also wakes the bubble from its faded state, so the dot is seen at full opacity.
    _dock_bubble->show_new_result();
}

void OverlayWindow::show_save_outcome(const QString& word, bool saved, const QString& reason) {
    // Only a successful save changes the history's record; a failure is reported on the card
    // alone.
    if (saved) _history.mark_saved(word.toStdString());
    // The loop does not stop at the first match, because a sentence can hold the same word on
    // several cards. The comparison is exact, including case.
    for (WordWidget* card : _words_widget->findChildren<WordWidget*>()) {
        if (qs(card->details.word) == word) card->show_save_outcome(saved, reason);
    }
}

// Replaces the view with `data` but neither stores it nor shows the window. That lets
// replay_history_entry use it without adding a second history entry.
void OverlayWindow::_render(const CaptureResult& data) {
    _clear_word_cards();
    // A sentence without its translation is never announced as translated;
    // the controller adds why, when it knows.
    const bool translated = !data.translation.empty() || data.sentence.empty();
    set_status(translated ? QStringLiteral("Seçili bölgeden alt yazı okundu ve çevrildi.")
                          : QStringLiteral("Alt yazı okundu, ama çevirisi alınamadı."));
    _eng_label->setText(QStringLiteral("EN: ") + qs(data.sentence));
    // With a sentence but no translation, the line says that the translation is missing. With both
    // empty, `translated` is true and only the label prefix remains.
    _tr_label->setText(QStringLiteral("TR: ") + (translated ? qs(data.translation) : QStringLiteral("(çeviri alınamadı)")));

    const QString sentence = qs(data.sentence);
    const QString language = qs(data.language);
    // Built inside a hidden area and shown together: one layout pass for all
    // cards instead of one per card.
    _words_widget->hide();
    for (const WordEntry& entry : data.words) {
        // Looked up at render time, so a replayed capture reflects the words known now rather than
        // at the time of capture.
        const bool known = _history.is_known(entry.details.word);
        auto* card = new WordWidget(entry, _words_widget, sentence, language, known);
        connect(card, &WordWidget::add_word_signal, this, &OverlayWindow::add_to_dictionary);
        // Before the trailing stretch, so cards follow the sentence card in the order of
        // data.words.
        _words_layout->insertWidget(_words_layout->count() - 1, card);
    }
    _words_widget->show();
}

void OverlayWindow::_clear_word_cards() {
    // Word cards and skeleton frames share this layout, so one sweep removes both.
    take_widgets_out(_words_layout, _sentence_card);
    // The swept frames are about to be deleted; the skeleton has to drop its pointers and stop its
    // timer before control returns to the event loop.
    _skeleton.clear();
}

void OverlayWindow::show_loading_skeleton() {
    set_status(QStringLiteral("Ekran yakalanıyor ve çevriliyor…"));
    _eng_label->clear();
    _tr_label->clear();
    // Also ends a skeleton left from an earlier capture, which show_in requires before it starts a
    // new pulse.
    _clear_word_cards();
    _skeleton.show_in(_words_widget, _words_layout);
    // Takes the focus, unlike the arrival of a result in update_content.
    fade_in();
}

// ---- History ----

void OverlayWindow::_remember(const CaptureResult& data) {
    _history.add(data, QDateTime::currentDateTime().toString(QStringLiteral("HH:mm")).toStdString());
    // A closed list is rebuilt when it opens (toggle_history); building 30
    // rows nobody sees would double the cost of every render.
    if (!_history_panel->isHidden()) render_history_list();
}

void OverlayWindow::render_history_list() {
    // The list is rebuilt from nothing each time, so no row has to be matched with its entry.
    take_widgets_out(_history_list_layout, nullptr);
    if (_history.empty()) {
        auto* empty = new QLabel(QStringLiteral("Bu oturumda henüz bir şey yakalanmadı."), _history_list_widget);
        empty->setStyleSheet(QStringLiteral("font-size: 12px; color: %1;").arg(TEXT_MUTED_2));
        _history_list_layout->insertWidget(0, empty);
        return;
    }
    for (const history::HistoryEntry& entry : _history.entries()) {
        auto* row = new HistoryRow(entry, _history_list_widget);
        // The lambda holds its own copy of the entry, so a click does not depend on the history
        // still keeping it.
        connect(row, &HistoryRow::clicked_signal, this, [this, entry] { replay_history_entry(entry); });
        _history_list_layout->addWidget(row);
    }
}

void OverlayWindow::replay_history_entry(const history::HistoryEntry& entry) {
    // `entry` may belong to a row that the rebuild below schedules for deletion.
    const CaptureResult replayed = history::CaptureHistory::replay(entry);
    _history_panel->hide();
    // _render alone, without _remember: replaying does not add the capture to the history again.
    _render(replayed);
    fade_in();
    render_history_list();
}

void OverlayWindow::toggle_history() {
    if (!_history_panel->isHidden()) {
        _history_panel->hide();
        return;
    }
    _history_panel->show();
    // Needed on each opening, because _remember skips the rebuild while the list is closed.
    render_history_list();
}

}  // namespace tolvaro::overlay
