#include "overlay/overlay_window.hpp"

#include "overlay/dock_bubble.hpp"
#include "overlay/theme.hpp"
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
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace tolvaro::overlay {
namespace {

const char* const BASE_WIDTH_RATIO = "baseWidthRatio";

QString qs(const std::string& text) { return QString::fromStdString(text); }

// Takes every widget except `keep` out of `layout`, last to first. The
// widgets are only scheduled for deletion: the caller may be running inside
// one of their own event handlers.
void take_widgets_out(QVBoxLayout* layout, const QWidget* keep) {
    for (int i = layout->count() - 1; i >= 0; --i) {
        QWidget* widget = layout->itemAt(i)->widget();
        if (!widget || widget == keep) continue;
        delete layout->takeAt(i);
        widget->hide();
        widget->deleteLater();
    }
}

QScrollArea* make_scroll_area(QWidget* content) {
    auto* area = new QScrollArea;
    area->setFrameShape(QFrame::NoFrame);
    area->setWidgetResizable(true);
    area->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; border: none; }"));
    content->setStyleSheet(QStringLiteral("background: transparent;"));
    area->setWidget(content);
    return area;
}

}  // namespace

OverlayWindow::OverlayWindow(QWidget* parent) : QWidget(parent) {
    apply_window_setup(this);
    dock_bubble = new DockBubble;
    connect(dock_bubble, &DockBubble::expand_requested, this, &OverlayWindow::expand_from_dock);
    connect(dock_bubble, &DockBubble::quick_capture_requested, this, &OverlayWindow::quick_capture_from_bubble);
    init_ui();
}

// The bubble is a window of its own, so the panel owns it by hand.
OverlayWindow::~OverlayWindow() { delete dock_bubble; }

void OverlayWindow::init_ui() {
    // Moves without a button must arrive for the edge-zone cursors.
    setMouseTracking(true);
    setMinimumSize(MIN_WIDTH, MIN_HEIGHT);
    resize(470, 620);
    const QScreen* screen = QGuiApplication::primaryScreen();
    const int available_width = screen ? screen->availableGeometry().width() : 0;
    move(std::max(36, available_width - 520), 70);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    container = new QFrame(this);
    container->setObjectName(QStringLiteral("overlayContainer"));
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
    if (auto logo = load_logo()) {
        logo_label = new QLabel(container);
        logo_label->setPixmap(
            tint_pixmap(*logo, GOLD).scaled(26, 26, Qt::KeepAspectRatio, Qt::SmoothTransformation));
        header->addWidget(logo_label);
    }
    auto* titles = new QVBoxLayout;
    titles->setSpacing(1);
    auto* title = new QLabel(QStringLiteral("Tolvaro"), container);
    title->setStyleSheet(QStringLiteral("font-size: 13px; font-weight: 600; color: %1;").arg(TEXT_LIGHT));
    auto* subtitle = new QLabel(QStringLiteral("Alt Yazi Cevirici"), container);
    subtitle->setStyleSheet(QStringLiteral("font-size: 11px; color: %1;").arg(TEXT_MUTED_1));
    titles->addWidget(title);
    titles->addWidget(subtitle);
    header->addLayout(titles);
    header->addStretch();

    auto icon_button = [this](const char* kind, const QString& tooltip) {
        auto* button = make_icon_button(new QPushButton(container), QString::fromLatin1(kind), tooltip);
        button->setCursor(Qt::PointingHandCursor);
        button->setFixedSize(38, 32);
        button->setStyleSheet(icon_button_style());
        return button;
    };
    history_btn = icon_button("history", QStringLiteral("Geçmiş"));
    collapse_btn = icon_button("collapse", QStringLiteral("Daireye Küçült"));
    close_btn = icon_button("close", QStringLiteral("Kapat"));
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
    capture_btn = new QPushButton(QStringLiteral("Ekran Yakala"), container);
    capture_btn->setStyleSheet(primary_button_style(GOLD, GOLD_INK, GOLD_LIGHT));
    region_btn = new QPushButton(QStringLiteral("Bolge Sec"), container);
    region_btn->setStyleSheet(secondary_button_style());
    clear_region_btn = new QPushButton(QStringLiteral("Sil"), container);
    clear_region_btn->setFixedWidth(64);
    clear_region_btn->setStyleSheet(secondary_button_style());
    clear_region_btn->hide();
    auto_capture_btn = new QPushButton(QStringLiteral("Otomatik"), container);
    auto_capture_btn->setToolTip(QStringLiteral("Otomatik Yakala"));
    auto_capture_btn->setCheckable(true);
    auto_capture_btn->setStyleSheet(secondary_button_style() +
                                    QStringLiteral("QPushButton:checked { background: %1; color: %2; border-color: %1; }")
                                        .arg(EMERALD, EMERALD_INK));
    for (QPushButton* button : {capture_btn, auto_capture_btn, region_btn, clear_region_btn})
        button->setCursor(Qt::PointingHandCursor);
    connect(capture_btn, &QPushButton::clicked, this, &OverlayWindow::on_capture_clicked);
    connect(auto_capture_btn, &QPushButton::clicked, this, &OverlayWindow::auto_capture_toggled);
    connect(region_btn, &QPushButton::clicked, this, &OverlayWindow::select_region_signal);
    connect(clear_region_btn, &QPushButton::clicked, this, &OverlayWindow::clear_region_signal);
    actions->addWidget(capture_btn, 1);
    actions->addWidget(auto_capture_btn);
    actions->addWidget(region_btn, 1);
    actions->addWidget(clear_region_btn);
    main_layout->addLayout(actions);

    // Status line.
    status_label = new QLabel(QStringLiteral("Bir kez bolge secmen yeterli.\nSonra Ekran Yakala ile o an ekranda "
                                             "gorunen alt yaziyi cevirebilirsin."),
                              container);
    status_label->setTextFormat(Qt::PlainText);
    status_label->setWordWrap(true);
    status_label->setStyleSheet(QStringLiteral("background: %1; color: %2; border: 1px solid %3; border-radius: 14px;"
                                               " padding: 12px; font-size: 12px;")
                                    .arg(OX_BG_RAISED, TEXT_MUTED_3, OX_BORDER));
    main_layout->addWidget(status_label);

    // History.
    history_panel = new QFrame(container);
    history_panel->setStyleSheet(
        QStringLiteral("QFrame { background: %1; border: 1px solid %2; border-radius: 14px; }").arg(OX_BG_MUTED, OX_BORDER));
    auto* history_layout = new QVBoxLayout(history_panel);
    history_layout->setContentsMargins(10, 10, 10, 10);
    history_layout->setSpacing(6);
    auto* history_title = new QLabel(QStringLiteral("Bu oturumda yakalananlar"), history_panel);
    history_title->setStyleSheet(
        QStringLiteral("font-size: 11px; font-weight: 700; color: %1; letter-spacing: 0.5px;").arg(TEXT_MUTED_1));
    history_layout->addWidget(history_title);
    history_list_widget = new QWidget;
    history_list_layout = new QVBoxLayout(history_list_widget);
    history_list_layout->setContentsMargins(0, 0, 0, 0);
    history_list_layout->setSpacing(4);
    history_list_layout->addStretch();
    QScrollArea* history_scroll = make_scroll_area(history_list_widget);
    history_scroll->setFixedHeight(160);
    history_layout->addWidget(history_scroll);
    history_panel->hide();
    main_layout->addWidget(history_panel);

    // Results.
    words_widget = new QWidget;
    words_layout = new QVBoxLayout(words_widget);
    words_layout->setContentsMargins(0, 0, 0, 0);
    words_layout->setSpacing(6);
    sentence_card = new QFrame(words_widget);
    sentence_card->setObjectName(QStringLiteral("sentenceCard"));
    sentence_card->setStyleSheet(QStringLiteral("QFrame#sentenceCard { background: qlineargradient(x1:0, y1:0, x2:1, "
                                                "y2:1, stop:0 %1, stop:1 %2); border: 1px solid %3;"
                                                " border-radius: 16px; }")
                                     .arg(OX_BG_RAISED, OX_BG_MUTED, OX_BORDER_L));
    auto* sentence_layout = new QVBoxLayout(sentence_card);
    sentence_layout->setContentsMargins(14, 12, 14, 12);
    sentence_layout->setSpacing(6);
    // Recognised text and its translation are outside input: plain text only.
    eng_label = new QLabel(sentence_card);
    eng_label->setTextFormat(Qt::PlainText);
    eng_label->setWordWrap(true);
    eng_label->setStyleSheet(
        QStringLiteral("font-size: 16px; font-weight: 700; color: %1; background: transparent;").arg(GOLD_LIGHT));
    tr_label = new QLabel(sentence_card);
    tr_label->setTextFormat(Qt::PlainText);
    tr_label->setWordWrap(true);
    tr_label->setStyleSheet(
        QStringLiteral("font-size: 15px; font-weight: 600; color: %1; background: transparent;").arg(EMERALD_LIGHT));
    sentence_layout->addWidget(eng_label);
    sentence_layout->addWidget(tr_label);
    words_layout->addWidget(sentence_card);
    words_layout->addStretch();
    main_layout->addWidget(make_scroll_area(words_widget), 1);
}

QString OverlayWindow::icon_button_style() {
    return QStringLiteral("QPushButton { background: %1; color: %2; border: 1px solid %3; border-radius: 10px;"
                          " font-size: 13px; font-weight: 700; }"
                          "QPushButton:hover { background: %4; }")
        .arg(OX_BG_RAISED, TEXT_LIGHT, OX_BORDER, OX_HOVER);
}

QString OverlayWindow::primary_button_style(const QString& bg, const QString& fg, const QString& hover) {
    return QStringLiteral("QPushButton { background: %1; color: %2; border: none; border-radius: 12px;"
                          " padding: 10px 14px; font-size: 13px; font-weight: 800; }"
                          "QPushButton:hover { background: %3; }")
        .arg(bg, fg, hover.isEmpty() ? bg : hover);
}

QString OverlayWindow::secondary_button_style() {
    return QStringLiteral("QPushButton { background: %1; color: %2; border: 1px solid %3; border-radius: 12px;"
                          " padding: 10px 14px; font-size: 13px; font-weight: 700; }"
                          "QPushButton:hover { background: %4; }")
        .arg(OX_BG_MUTED, TEXT_LIGHT, OX_BORDER, OX_HOVER);
}

// ---- Fades ----

bool OverlayWindow::fade_running() const {
    return _fade_anim && _fade_anim->state() == QAbstractAnimation::Running;
}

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
            hide();
            setWindowOpacity(1.0);
        });
    }
    _fade_anim = anim;
    _fading_out = fading_out;
    anim->start(QAbstractAnimation::DeleteWhenStopped);
}

void OverlayWindow::fade_in() {
    if (isVisible()) {
        // A fade-out still running would hide what the caller wants shown
        // (a result arriving right after a close): bring the panel back.
        if (_fading_out && fade_running()) _start_fade(windowOpacity(), 1.0, false);
        raise();
        activateWindow();
        return;
    }
    setWindowOpacity(0.0);
    show();
    _start_fade(0.0, 1.0, false);
    raise();
    activateWindow();
}

void OverlayWindow::fade_out() { _start_fade(windowOpacity(), 0.0, true); }

void OverlayWindow::set_region_state(bool selected) {
    region_selected = selected;
    region_btn->setText(selected ? QStringLiteral("Bolge Guncelle") : QStringLiteral("Bolge Sec"));
    clear_region_btn->setVisible(selected);
}

void OverlayWindow::set_status(const QString& text) { status_label->setText(text); }

void OverlayWindow::set_auto_capture_state(bool on) { auto_capture_btn->setChecked(on); }

void OverlayWindow::collapse_to_bubble() {
    fade_out();
    dock_bubble->hide_menu();
    dock_bubble->dock_to_right();
    dock_bubble->show();
    dock_bubble->raise();
    dock_bubble->activateWindow();
}

void OverlayWindow::expand_from_dock() {
    dock_bubble->hide();
    fade_in();
}

void OverlayWindow::quick_capture_from_bubble() {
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
    dock_bubble->hide();
    dock_bubble->clear_new_result();
    QWidget::showEvent(event);
}

void OverlayWindow::paintEvent(QPaintEvent* event) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::transparent);
    painter.drawRoundedRect(rect(), 22, 22);
    painter.end();
    QWidget::paintEvent(event);
}

OverlayWindow::Edges OverlayWindow::get_resize_edges(QPoint pos) const {
    Edges edges = 0;
    if (pos.x() <= EDGE_MARGIN) edges |= Left;
    if (pos.x() >= width() - EDGE_MARGIN) edges |= Right;
    if (pos.y() <= EDGE_MARGIN) edges |= Top;
    if (pos.y() >= height() - EDGE_MARGIN) edges |= Bottom;
    return edges;
}

void OverlayWindow::update_cursor(QPoint pos) {
    const Edges edges = get_resize_edges(pos);
    Qt::CursorShape shape = Qt::ArrowCursor;
    if (edges == (Left | Top) || edges == (Right | Bottom))
        shape = Qt::SizeFDiagCursor;
    else if (edges == (Right | Top) || edges == (Left | Bottom))
        shape = Qt::SizeBDiagCursor;
    else if (edges & (Left | Right))
        shape = Qt::SizeHorCursor;
    else if (edges & (Top | Bottom))
        shape = Qt::SizeVerCursor;
    setCursor(shape);
}

void OverlayWindow::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    const QPoint global = event->globalPosition().toPoint();
    resize_edges = get_resize_edges(event->position().toPoint());
    if (resize_edges) {
        resize_start_geometry = geometry();
        resize_start_global = global;
    } else {
        drag_active = true;
        drag_position = global - frameGeometry().topLeft();
    }
    event->accept();
}

void OverlayWindow::mouseMoveEvent(QMouseEvent* event) {
    const QPoint global = event->globalPosition().toPoint();
    if (resize_edges) {
        const QPoint delta = global - resize_start_global;
        QRect g = resize_start_geometry;
        // Each dragged edge stops at the minimum size; the others stay put.
        if (resize_edges & Left) g.setLeft(std::min(g.left() + delta.x(), g.right() - MIN_WIDTH + 1));
        if (resize_edges & Right) g.setRight(std::max(g.right() + delta.x(), g.left() + MIN_WIDTH - 1));
        if (resize_edges & Top) g.setTop(std::min(g.top() + delta.y(), g.bottom() - MIN_HEIGHT + 1));
        if (resize_edges & Bottom) g.setBottom(std::max(g.bottom() + delta.y(), g.top() + MIN_HEIGHT - 1));
        setGeometry(g);
    } else if (drag_active) {
        move(global - drag_position);
    } else {
        update_cursor(event->position().toPoint());
    }
}

void OverlayWindow::mouseReleaseEvent(QMouseEvent* event) {
    drag_active = false;
    resize_edges = 0;
    update_cursor(event->position().toPoint());
    QWidget::mouseReleaseEvent(event);
}

// ---- Results view ----

void OverlayWindow::update_content(const CaptureResult& data, const QSet<QString>& known_words) {
    _render(data, known_words);
    add_history_entry(data);
    fade_in();
}

void OverlayWindow::show_result_quietly(const CaptureResult& data, const QSet<QString>& known_words) {
    _render(data, known_words);
    add_history_entry(data);
    if (isVisible() && !_fading_out) return;
    if (!dock_bubble->isVisible()) {
        dock_bubble->hide_menu();
        dock_bubble->dock_to_right();
        dock_bubble->show_without_focus();
    }
    dock_bubble->show_new_result();
}

void OverlayWindow::show_save_outcome(const QString& word, bool saved, const QString& reason) {
    if (saved) _last_known_words.insert(word.toLower());
    for (WordWidget* card : words_widget->findChildren<WordWidget*>()) {
        if (qs(card->details.word) == word) card->show_save_outcome(saved, reason);
    }
}

void OverlayWindow::_render(const CaptureResult& data, const QSet<QString>& known_words) {
    _last_known_words = known_words;
    _clear_word_cards();
    // A sentence without its translation is never announced as translated;
    // the controller adds why, when it knows.
    const bool translated = !data.translation.empty() || data.sentence.empty();
    set_status(translated ? QStringLiteral("Secili bolgeden alt yazi okundu ve cevrildi.")
                          : QStringLiteral("Alt yazı okundu, ama çevirisi alınamadı."));
    eng_label->setText(QStringLiteral("EN: ") + qs(data.sentence));
    tr_label->setText(QStringLiteral("TR: ") + (translated ? qs(data.translation) : QStringLiteral("(çeviri alınamadı)")));

    const QString sentence = qs(data.sentence);
    const QString language = qs(data.language);
    // Built inside a hidden area and shown together: one layout pass for all
    // cards instead of one per card.
    words_widget->hide();
    for (const WordEntry& entry : data.words) {
        const bool known = known_words.contains(qs(entry.details.word).toLower());
        auto* card = new WordWidget(entry, words_widget, sentence, language, known);
        connect(card, &WordWidget::add_word_signal, this, &OverlayWindow::add_to_dictionary);
        words_layout->insertWidget(words_layout->count() - 1, card);
    }
    words_widget->show();
}

void OverlayWindow::_clear_word_cards() {
    take_widgets_out(words_layout, sentence_card);
    skeleton_widgets.clear();
    if (skeleton_anim) {
        skeleton_anim->stop();
        skeleton_anim->deleteLater();
        skeleton_anim = nullptr;
    }
}

void OverlayWindow::show_loading_skeleton() {
    set_status(QStringLiteral("Ekran yakalaniyor ve cevriliyor..."));
    eng_label->clear();
    tr_label->clear();
    _clear_word_cards();

    auto add_item = [this](int height, const char* tone, int radius) {
        auto* item = new QFrame(words_widget);
        item->setFixedHeight(height);
        item->setStyleSheet(QStringLiteral("background: %1; border-radius: %2px;").arg(tone).arg(radius));
        words_layout->insertWidget(words_layout->count() - 1, item);
        skeleton_widgets.push_back(item);
        return item;
    };
    for (double ratio : {0.92, 0.65, 0.78}) add_item(16, OX_BG_MUTED, 8)->setProperty(BASE_WIDTH_RATIO, ratio);
    for (int i = 0; i < 2; ++i) add_item(58, OX_BG_RAISED, 14);

    _resize_skeleton_bars();
    _start_skeleton_pulse();
    fade_in();
}

void OverlayWindow::_resize_skeleton_bars() {
    // A never-shown area reports Qt's default width, not its own: bars sized
    // from it would widen the panel.
    const int area_width = words_widget->isVisible() ? words_widget->width() : 0;
    const int available = std::max(160, area_width - 4);
    for (QFrame* item : skeleton_widgets) {
        const QVariant ratio = item->property(BASE_WIDTH_RATIO);
        if (ratio.isValid()) item->setFixedWidth(static_cast<int>(available * ratio.toDouble()));
    }
}

void OverlayWindow::_start_skeleton_pulse() {
    _pulse_state = 0;
    skeleton_anim = new QTimer(this);
    skeleton_anim->setInterval(SKELETON_PULSE_MS);
    connect(skeleton_anim, &QTimer::timeout, this, &OverlayWindow::_tick_skeleton_pulse);
    skeleton_anim->start();
}

void OverlayWindow::_tick_skeleton_pulse() {
    _pulse_state = 1 - _pulse_state;
    const char* tone = _pulse_state == 1 ? OX_BG_RAISED : OX_BG_MUTED;
    for (QFrame* item : skeleton_widgets) {
        const char* radius = item->height() < 30 ? "8px" : "14px";
        item->setStyleSheet(QStringLiteral("background: %1; border-radius: %2;").arg(tone, radius));
    }
}

// ---- History ----

void OverlayWindow::add_history_entry(const CaptureResult& data) {
    HistoryEntry entry{data.sentence, data.translation, data.words, data.language,
                       QDateTime::currentDateTime().toString(QStringLiteral("HH:mm")).toStdString()};
    capture_history.insert(capture_history.begin(), std::move(entry));
    if (capture_history.size() > HISTORY_LIMIT) capture_history.resize(HISTORY_LIMIT);
    // A closed list is rebuilt when it opens (toggle_history); building 30
    // rows nobody sees would double the cost of every render.
    if (!history_panel->isHidden()) render_history_list();
}

void OverlayWindow::render_history_list() {
    take_widgets_out(history_list_layout, nullptr);
    if (capture_history.empty()) {
        auto* empty = new QLabel(QStringLiteral("Bu oturumda henuz bir sey yakalanmadi."), history_list_widget);
        empty->setStyleSheet(QStringLiteral("font-size: 12px; color: %1;").arg(TEXT_MUTED_2));
        history_list_layout->insertWidget(0, empty);
        return;
    }
    for (const HistoryEntry& entry : capture_history) {
        auto* row = new HistoryRow(entry, history_list_widget);
        connect(row, &HistoryRow::clicked_signal, this, [this, entry] { replay_history_entry(entry); });
        history_list_layout->addWidget(row);
    }
}

void OverlayWindow::replay_history_entry(const HistoryEntry& entry) {
    // `entry` may belong to a row that the rebuild below schedules for deletion.
    const HistoryEntry replayed = entry;
    history_panel->hide();
    CaptureResult data;
    data.sentence = replayed.sentence;
    data.translation = replayed.translation;
    data.words = replayed.words;
    data.language = replayed.language;
    _render(data, _last_known_words);
    fade_in();
    render_history_list();
}


void OverlayWindow::toggle_history() {
    if (!history_panel->isHidden()) {
        history_panel->hide();
        return;
    }
    history_panel->show();
    render_history_list();
}

}  // namespace tolvaro::overlay
