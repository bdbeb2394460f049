// The signed-in page: header, news, device grid, clipboard panels, transfer progress, wormhole panel.

#include "ostrelo/gui/pages.h"

#include "ostrelo/clipboard_monitor.h"
#include "ostrelo/config.h"
#include "ostrelo/gui/styles.h"

#include <QDir>
#include <QDragEnterEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QFont>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLocale>
#include <QMenu>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

namespace ostrelo {

namespace {

// Builds the signed-in page and turns what the user does on it into signals; apart from copying a
// device ID, it carries out none of the requested work itself. The constructor puts a fixed header
// above one scrolled column, then wires the two lists and the wormhole frame, which must exist by
// then. Each list item carries its device ID under Qt::UserRole, and both the drop handler and the
// context menus read the target from there. The setters at the end push state into widgets made by
// the constructor and keep no copy of it.
QIcon icon(const QString& file_name) {
    return QIcon(QDir(ICON_DIR()).filePath(file_name));
}

// The label is created without a parent; the layout it is added to later gives it one, and with it
// an owner. A caller that never adds it to a layout would have to delete it.
QLabel* subtext_label(const QString& text) {
    auto* label = new QLabel(text);
    label->setStyleSheet(subtext_style());
    return label;
}

// A clipboard panel asks for no more than its minimum height, so that the scrolled page is only as tall as
// its contents need; it still grows with a taller window.
class ClipPanel : public QPlainTextEdit {
public:
    // minimumHeight() is read at each call, so the 110 pixels that clip_panel sets after
    // construction count here. Only the height is replaced; the width is still QPlainTextEdit's
    // own hint.
    QSize sizeHint() const override { return {QPlainTextEdit::sizeHint().width(), minimumHeight()}; }
};

// Both clipboard panels come from here, so they differ only in names and placeholder. Read-only
// stops typing but still lets the user select and copy text; the contents change only through
// setPlainText.
QPlainTextEdit* clip_panel(const QString& object_name, const QString& accessible_name, const QString& placeholder) {
    auto* edit = new ClipPanel;
    edit->setObjectName(object_name);
    edit->setAccessibleName(accessible_name);
    edit->setReadOnly(true);
    edit->setMinimumHeight(110);
    edit->setPlaceholderText(placeholder);
    return edit;
}

// Code points, not UTF-16 units: what a user would call characters.
qsizetype code_points(QStringView text) {
    // A character outside the basic plane takes two units, a high and a low surrogate, so taking
    // off the low ones leaves one count for each character. The letter a followed by U+1F300 has
    // size 3 and one low surrogate, which gives 2.
    qsizetype count = text.size();
    for (const QChar ch : text) {
        if (ch.isLowSurrogate()) {
            --count;
        }
    }
    return count;
}

QString dot_style(const char* colour) {
    return QStringLiteral("color: %1; font-size: 16px;").arg(QLatin1String(colour));
}

} // namespace

// Shortens only what is displayed; the caller's text is untouched. A text of exactly
// CLIPBOARD_PREVIEW_CHARS units comes back whole, and one unit more brings the cut and the note.
// The limit counts UTF-16 units, while the two numbers in the note count code points, so the
// second can be smaller than the limit.
QString clipboard_preview(const QString& text) {
    if (text.size() <= CLIPBOARD_PREVIEW_CHARS) {
        return text;
    }
    qsizetype cut = CLIPBOARD_PREVIEW_CHARS;
    // If the last unit kept is the first half of a surrogate pair, the cut moves back by one and
    // drops the whole character. Otherwise the preview would end in half a character. The index is
    // valid because the text is known to be longer than the limit.
    if (text.at(cut - 1).isHighSurrogate()) {
        --cut;
    }
    const QLocale numbers(QLocale::English);
    const QString shown = text.left(cut);
    // arg() applies to the literal alone, before it is joined to the shown text. Clipboard text
    // that itself contains %1 or %2 is therefore displayed as it is and not filled with numbers.
    return shown + QStringLiteral("\u2026\n[%1 characters in all; the first %2 are shown here]")
                       .arg(numbers.toString(code_points(text)), numbers.toString(code_points(shown)));
}

DeviceListWidget::DeviceListWidget(QWidget* parent) : QListWidget(parent) {
    setAcceptDrops(true);
}

// Without an accepted enter event Qt sends this widget no move or drop events for the drag, so
// this is the first gate: anything that carries no URLs is turned away here.
void DeviceListWidget::dragEnterEvent(QDragEnterEvent* event) {
    if (event->mimeData()->hasUrls()) {
        event->acceptProposedAction();
    } else {
        event->ignore();
    }
}

// Replaces the base class's check, which goes by the item model. The item under the pointer plays
// no part yet; whether there is a device to receive the files is settled in dropEvent.
void DeviceListWidget::dragMoveEvent(QDragMoveEvent* event) {
    if (event->mimeData()->hasUrls()) {
        event->accept();
    } else {
        event->ignore();
    }
}

// Emits files_dropped once for the whole drop, with the paths in the order of the URLs and the ID
// of the device under the pointer. A drop on empty space, or on an item without an ID, is ignored
// and emits nothing.
void DeviceListWidget::dropEvent(QDropEvent* event) {
    if (!event->mimeData()->hasUrls()) {
        event->ignore();
        return;
    }
    // No filtering here: a URL that is not a local file gives "", a folder its own path.
    QStringList paths;
    for (const QUrl& url : event->mimeData()->urls()) {
        paths << url.toLocalFile();
    }
    // Drag events of a scroll area arrive in viewport coordinates, which is also what itemAt
    // expects, so the position needs no mapping even when the list is scrolled.
    QListWidgetItem* target = itemAt(event->position().toPoint());
    if (target == nullptr) {
        event->ignore();
        return;
    }
    const QString device_id = target->data(Qt::UserRole).toString();
    if (device_id.isEmpty()) {
        event->ignore();
        return;
    }
    // The drop is answered before the signal goes out, so the event already has its result if a
    // connected slot takes long or opens a dialog.
    event->acceptProposedAction();
    Q_EMIT files_dropped(paths, device_id);
}

// Widgets are created without a parent and adopted when their layout is installed or the scroll
// area takes the body, so the page ends up owning them all. The header is added outside the scroll
// area and stays in view. Connections come last, since they need list, wh_members and wh_frame,
// and the last two are made only in _build_wormhole_panel.
MainPage::MainPage(QWidget* parent) : QWidget(parent) {
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(16, 14, 16, 14);
    root->setSpacing(10);

    root->addWidget(_build_header());

    // Everything below the header scrolls: with the news banner, a transfer and the wormhole panel all
    // shown, the page is taller than the window's 680 pixels.
    _scroll = new QScrollArea;
    _scroll->setObjectName(QStringLiteral("main_scroll"));
    // The body follows the width of the viewport instead of keeping its own. With the horizontal
    // bar switched off, anything wider would be cut off with no way to reach it, so new rows must
    // be able to shrink or wrap.
    _scroll->setWidgetResizable(true);
    _scroll->setFrameShape(QFrame::NoFrame);
    _scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    root->addWidget(_scroll, 1);
    auto* body = new QWidget;
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);

    // The status lines below wrap and never widen the page, whatever they say (a service address, a path);
    // a word longer than the line is cut at the edge, and the tool tip then shows the whole text.
    news_label = new FittingLabel(FittingLabel::Fit::wrap);
    news_label->setObjectName(QStringLiteral("news_label"));
    news_label->setStyleSheet(QStringLiteral("color: %1; background-color: %2; border: 1px solid %1; "
                                             "border-radius: 6px; padding: 6px 10px; font-size: 12px;")
                                  .arg(QLatin1String(WARN_COLOR), QLatin1String(SURFACE_COLOR)));
    // An explicit hide() keeps the banner hidden when the page is shown; without it, showing the
    // parent would show this child too. The other widgets hidden during construction rely on the
    // same rule.
    news_label->hide();
    column->addWidget(news_label);

    column->addWidget(_section_label(QStringLiteral("Your Devices")));
    list = new DeviceListWidget;
    list->setObjectName(QStringLiteral("list"));
    list->setAccessibleName(QStringLiteral("Your Devices"));
    list->setViewMode(QListView::IconMode);
    list->setIconSize(QSize(48, 48));
    // Each cell is 88 pixels square, which leaves 40 below a 48 pixel icon for the name and
    // spacing. The fixed height of 130 shows one full row and part of the next; further devices
    // are reached by scrolling inside the list.
    list->setGridSize(QSize(88, 88));
    list->setFixedHeight(130);
    list->setResizeMode(QListView::Adjust);
    // With this policy the list emits customContextMenuRequested on a right-click instead of
    // handling the event itself; the connection at the end of the constructor depends on it.
    // wh_members is set up the same way.
    list->setContextMenuPolicy(Qt::CustomContextMenu);
    list->setToolTip(QStringLiteral("Right-click a device to send files, rename, or remove"));
    column->addWidget(list);

    column->addWidget(_h_rule());
    column->addWidget(_section_label(QStringLiteral("Clipboard")));
    e2e_note = new QLabel(QStringLiteral("\U0001F512 connection is end to end encrypted"));
    e2e_note->setObjectName(QStringLiteral("e2e_note"));
    e2e_note->setWordWrap(true);
    e2e_note->setStyleSheet(QStringLiteral("color: %1; font-size: 11px;").arg(QLatin1String(SUBTEXT_COLOR)));
    e2e_note->setAlignment(Qt::AlignCenter);
    column->addWidget(e2e_note);

    auto* clip_row = new QHBoxLayout;
    clip_row->setSpacing(10);
    auto* local_col = new QVBoxLayout;
    local_col->setSpacing(4);
    local_col->addWidget(subtext_label(QStringLiteral("Local")));
    current_clip_text = clip_panel(QStringLiteral("current_clip_text"), QStringLiteral("Local"),
                                   QStringLiteral("Your clipboard will appear here\u2026"));
    local_col->addWidget(current_clip_text);
    auto* cloud_col = new QVBoxLayout;
    cloud_col->setSpacing(4);
    cloud_col->addWidget(subtext_label(QStringLiteral("Cloud")));
    last_msg_text = clip_panel(QStringLiteral("last_msg_text"), QStringLiteral("Cloud"),
                               QStringLiteral("Last received clipboard\u2026"));
    cloud_col->addWidget(last_msg_text);
    // Equal stretch factors share the spare width evenly between the local and the cloud column.
    clip_row->addLayout(local_col, 1);
    clip_row->addLayout(cloud_col, 1);
    column->addLayout(clip_row);
    clip_status_label = new FittingLabel(FittingLabel::Fit::wrap);
    clip_status_label->setObjectName(QStringLiteral("clip_status_label"));
    clip_status_label->setStyleSheet(QStringLiteral("color: %1; font-size: 11px;").arg(QLatin1String(WARN_COLOR)));
    clip_status_label->setAlignment(Qt::AlignCenter);
    clip_status_label->hide();
    column->addWidget(clip_status_label);

    auto* progress_area = new QFrame;
    progress_area->setObjectName(QStringLiteral("progress_area"));
    auto* progress_layout = new QVBoxLayout(progress_area);
    progress_layout->setContentsMargins(0, 4, 0, 0);
    progress_layout->setSpacing(4);
    progress_bar = new QProgressBar;
    progress_bar->setObjectName(QStringLiteral("progress_bar"));
    progress_bar->setAlignment(Qt::AlignCenter);
    // The bar works in percent. QProgressBar ignores a value outside its range, so
    // set_progress(true, 120, ...) would leave the earlier value standing.
    progress_bar->setRange(0, 100);
    progress_bar->setValue(0);
    progress_bar->hide();
    progress_layout->addWidget(progress_bar);
    // Unlike the bar, the two status labels below it are never hidden here; they start out empty
    // and show whatever text they are given.
    file_status_label = new FittingLabel(FittingLabel::Fit::wrap);
    file_status_label->setStyleSheet(subtext_style());
    file_status_label->setObjectName(QStringLiteral("file_status_label"));
    file_status_label->setAlignment(Qt::AlignCenter);
    progress_layout->addWidget(file_status_label);
    net_status_label = new FittingLabel(FittingLabel::Fit::wrap);
    net_status_label->setObjectName(QStringLiteral("net_status_label"));
    net_status_label->setStyleSheet(QStringLiteral("color: %1; font-size: 11px;").arg(QLatin1String(WARN_COLOR)));
    net_status_label->setAlignment(Qt::AlignCenter);
    progress_layout->addWidget(net_status_label);
    column->addWidget(progress_area);

    column->addWidget(_build_wormhole_panel());
    column->addStretch();
    _scroll->setWidget(body);

    // Signal to signal: the page passes the list's drop on with the same arguments, so users of
    // the page need not know the list.
    connect(list, &DeviceListWidget::files_dropped, this, &MainPage::files_dropped);
    // The position is in viewport coordinates, so the viewport goes along as the widget to map
    // from. device_menu_at may return null for a click on empty space, and _run_menu accepts that.
    connect(list, &QListWidget::customContextMenuRequested, this,
            [this](const QPoint& pos) { _run_menu(device_menu_at(pos), list->viewport(), pos); });
    connect(wh_members, &QListWidget::customContextMenuRequested, this,
            [this](const QPoint& pos) { _run_menu(member_menu_at(pos), wh_members->viewport(), pos); });
    // A wormhole that becomes active scrolls into view.
    wh_frame->installEventFilter(this);
}

// Creates the status dot, the sync label and the toggle button without their text or state;
// set_connected fills all three in before the header is returned, so it must come after their
// creation.
QWidget* MainPage::_build_header() {
    auto* header = new QWidget;
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);

    row->addWidget(_logo_label(28));
    auto* title = new QLabel(QStringLiteral("Ostrelo"));
    title->setStyleSheet(QStringLiteral("color: %1;").arg(QLatin1String(ACCENT_COLOR)));
    _set_font_points(title, 16, true);
    row->addWidget(title);
    row->addStretch();

    _status_dot = new QLabel(QStringLiteral("\u25CF"));
    _status_dot->setObjectName(QStringLiteral("status_dot"));
    row->addWidget(_status_dot);
    sync_label = new QLabel;
    sync_label->setObjectName(QStringLiteral("sync_label"));
    row->addWidget(sync_label);
    row->addSpacing(4);

    btn_toggle = new QPushButton;
    btn_toggle->setObjectName(QStringLiteral("btn_toggle"));
    btn_toggle->setIconSize(QSize(16, 16));
    btn_toggle->setStyleSheet(secondary_btn_style());
    btn_toggle->setFixedHeight(32);
    row->addWidget(btn_toggle);

    // The header's way into wormholes: a menu button beside the settings gear.
    const QString tool_sheet =
        QStringLiteral("QToolButton { background: %1; border: 1.5px solid %2; border-radius: 7px; color: %3; "
                       "font-size: 14px; padding: 0px; }\n"
                       "QToolButton:hover { background: %1; border-color: %4; color: %4; }")
            .arg(QLatin1String(SURFACE_COLOR), QLatin1String(BORDER_COLOR), QLatin1String(TEXT_COLOR),
                 QLatin1String(ACCENT_COLOR));
    btn_wormhole = new QToolButton;
    btn_wormhole->setObjectName(QStringLiteral("btn_wormhole"));
    btn_wormhole->setAccessibleName(QStringLiteral("Wormhole"));
    btn_wormhole->setToolTip(QStringLiteral("Wormhole"));
    btn_wormhole->setText(QStringLiteral("\U0001F300")); // shown only when the icon file is missing
    btn_wormhole->setIcon(icon(QStringLiteral("wormhole.png")));
    btn_wormhole->setIconSize(QSize(18, 18));
    btn_wormhole->setFixedSize(36, 32);
    btn_wormhole->setStyleSheet(tool_sheet);
    // A click opens the menu at once; the button has no action of its own, and the two menu
    // entries are the only way it emits anything.
    btn_wormhole->setPopupMode(QToolButton::InstantPopup);
    // setMenu does not take ownership of the menu, so the button is made its parent and deletes it
    // along with itself.
    auto* wormhole_menu = new QMenu(btn_wormhole);
    connect(wormhole_menu->addAction(QStringLiteral("Create Wormhole")), &QAction::triggered, this,
            &MainPage::create_wormhole_requested);
    connect(wormhole_menu->addAction(QStringLiteral("Join Wormhole\u2026")), &QAction::triggered, this,
            &MainPage::join_wormhole_requested);
    btn_wormhole->setMenu(wormhole_menu);
    row->addWidget(btn_wormhole);

    btn_settings = new QToolButton;
    btn_settings->setObjectName(QStringLiteral("btn_settings"));
    btn_settings->setText(QStringLiteral("\u2699"));
    btn_settings->setAccessibleName(QStringLiteral("Settings"));
    QFont gear_font;
    gear_font.setPointSize(14);
    btn_settings->setFont(gear_font);
    btn_settings->setFixedSize(36, 32);
    btn_settings->setToolTip(QStringLiteral("Settings"));
    btn_settings->setStyleSheet(tool_sheet);
    row->addWidget(btn_settings);

    // Starts the page in the disconnected state through the same code that later changes it, so
    // the colours, texts and icon have a single source.
    set_connected(false);
    connect(btn_toggle, &QPushButton::clicked, this, &MainPage::toggle_conn);
    connect(btn_settings, &QToolButton::clicked, this, &MainPage::settings_requested);
    return header;
}

// Builds the whole panel hidden, with an empty ID, expiry and member list. The frame is returned
// for the caller to place, and the members it sets are used again by the constructor,
// member_menu_at and eventFilter.
QWidget* MainPage::_build_wormhole_panel() {
    wh_frame = new QFrame;
    wh_frame->setObjectName(QStringLiteral("wormhole_card"));
    wh_frame->hide();
    auto* layout = new QVBoxLayout(wh_frame);
    layout->setContentsMargins(16, 14, 16, 14);
    layout->setSpacing(10);

    auto* title_row = new QHBoxLayout;
    auto* swirl = new QLabel(QStringLiteral("\U0001F300"));
    _set_font_points(swirl, 14);
    title_row->addWidget(swirl);
    auto* title = new QLabel(QStringLiteral("Wormhole"));
    title->setStyleSheet(QStringLiteral("color: #cba6f7;"));
    _set_font_points(title, 13, true);
    title_row->addWidget(title);
    title_row->addStretch();
    wh_expiry_label = subtext_label(QString());
    wh_expiry_label->setObjectName(QStringLiteral("wh_expiry_label"));
    wh_expiry_label->hide();
    title_row->addWidget(wh_expiry_label);
    layout->addLayout(title_row);

    auto* id_row = new QHBoxLayout;
    id_row->setSpacing(8);
    id_row->addWidget(subtext_label(QStringLiteral("ID:")));
    wh_id_label = new QLabel;
    wh_id_label->setObjectName(QStringLiteral("wh_id_label"));
    QFont id_font;
    id_font.setFamilies({QStringLiteral("JetBrains Mono"), QStringLiteral("Fira Code"), QStringLiteral("Courier New")});
    id_font.setPointSize(13);
    id_font.setBold(true);
    wh_id_label->setFont(id_font);
    // The application sheet's family list and size outrank the font; repeat them in the label's own sheet,
    // with the generic monospace family last for systems that have none of the three.
    wh_id_label->setStyleSheet(QStringLiteral("font-family: \"JetBrains Mono\", \"Fira Code\", \"Courier New\", "
                                              "monospace; font-size: 13pt; font-weight: 700;"));
    // Lets the user select the ID with the mouse or keyboard and copy it by hand, independent of
    // the share button.
    wh_id_label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    id_row->addWidget(wh_id_label);
    id_row->addStretch();
    share_btn = new QPushButton(QStringLiteral("Share ID"));
    share_btn->setObjectName(QStringLiteral("share_btn"));
    share_btn->setStyleSheet(secondary_btn_style());
    share_btn->setFixedHeight(28);
    share_btn->setIcon(icon(QStringLiteral("wormhole.png")));
    share_btn->setIconSize(QSize(14, 14));
    id_row->addWidget(share_btn);
    layout->addLayout(id_row);

    auto* hint = subtext_label(QStringLiteral("Share this ID with anyone \u2014 even on a different account."));
    hint->setWordWrap(true);
    layout->addWidget(hint);

    layout->addWidget(_section_label(QStringLiteral("Members")));
    wh_members = new QListWidget;
    wh_members->setObjectName(QStringLiteral("wh_members"));
    wh_members->setAccessibleName(QStringLiteral("Members"));
    wh_members->setFixedHeight(100);
    wh_members->setContextMenuPolicy(Qt::CustomContextMenu);
    layout->addWidget(wh_members);

    btn_leave = new QPushButton(QStringLiteral("Leave Wormhole"));
    btn_leave->setObjectName(QStringLiteral("btn_leave"));
    btn_leave->setStyleSheet(danger_btn_style());
    btn_leave->setFixedHeight(32);
    layout->addWidget(btn_leave, 0, Qt::AlignRight);

    connect(share_btn, &QPushButton::clicked, this, &MainPage::share_wormhole_requested);
    connect(btn_leave, &QPushButton::clicked, this, &MainPage::leave_wormhole_requested);
    return wh_frame;
}

// Watches only wh_frame. Showing the frame inside its parent posts nothing to the user; it
// schedules a scroll for the next pass of the event loop. The timer has the page as its context,
// so the call is dropped if the page is destroyed first.
bool MainPage::eventFilter(QObject* watched, QEvent* event) {
    if (watched == wh_frame && event->type() == QEvent::ShowToParent) {
        // Only when the panel itself is shown, not each time the window is. Deferred until the layout has
        // made room for it.
        QTimer::singleShot(0, this, [this] { _scroll->ensureWidgetVisible(wh_frame, 0, 0); });
    }
    // The event is not consumed, so the frame still gets its own show handling.
    return QWidget::eventFilter(watched, event);
}

void MainPage::set_device_id_fn(std::function<QString()> fn) {
    _device_id_fn = std::move(fn);
}

// Asks the function afresh each time, so a menu sees the ID as it is when it opens. With no
// function set, the result is an empty string, which the menu code takes as "own device unknown".
QString MainPage::_own_device_id() const {
    return _device_id_fn ? _device_id_fn() : QString();
}

// Sets dot, label and button together so that they cannot disagree. The button names the action a
// click asks for, not the state: "Disconnect" while syncing, "Connect" otherwise. The click only
// emits toggle_conn; the look changes when this method is called.
void MainPage::set_connected(bool connected) {
    if (connected) {
        _status_dot->setStyleSheet(dot_style(SUCCESS_COLOR));
        _status_dot->setToolTip(QStringLiteral("Syncing"));
        sync_label->setText(QStringLiteral("Syncing"));
        sync_label->setStyleSheet(QStringLiteral("color: %1; font-size: 12px;").arg(QLatin1String(SUCCESS_COLOR)));
        btn_toggle->setText(QStringLiteral("Disconnect"));
        btn_toggle->setIcon(icon(QStringLiteral("disconnect.png")));
    } else {
        _status_dot->setStyleSheet(dot_style(ERROR_COLOR));
        _status_dot->setToolTip(QStringLiteral("Not syncing"));
        sync_label->setText(QStringLiteral("Not connected"));
        sync_label->setStyleSheet(subtext_style());
        btn_toggle->setText(QStringLiteral("Connect"));
        btn_toggle->setIcon(icon(QStringLiteral("connect.png")));
    }
}

// Hiding ignores the other two arguments and leaves the old value and format in the bar. When
// shown again the bar gets the new value at once, but an empty fmt keeps the format of an earlier
// transfer, so the first call of a new one should pass its own.
void MainPage::set_progress(bool visible, int value, const QString& fmt) {
    progress_bar->setVisible(visible);
    if (!visible) {
        return;
    }
    progress_bar->setValue(value);
    if (!fmt.isEmpty()) {
        progress_bar->setFormat(fmt);
    }
}

void MainPage::set_file_status(const QString& text) {
    file_status_label->setText(text);
}

// A new local text also removes the notice from show_clipboard_not_synced, since that notice was
// about the text before. If the new text is not synced either, the notice has to be set after this
// call, not before.
void MainPage::show_local_clipboard(const QString& text) {
    current_clip_text->setPlainText(clipboard_preview(text));
    clip_status_label->clear();
    clip_status_label->hide();
}

// Leaves the notice below the panels alone, so a message about the local text stays while
// clipboards arrive.
void MainPage::show_received_clipboard(const QString& text) {
    last_msg_text->setPlainText(clipboard_preview(text));
}

// The problem text is used only when encrypted is false. An empty problem gives the message about
// the missing account key; "key rejected" would give "not encrypted: key rejected". Text and
// colour are set in both branches, so the note can switch back and forth.
void MainPage::set_encryption(bool encrypted, const QString& problem) {
    if (encrypted) {
        e2e_note->setText(QStringLiteral("\U0001F512 connection is end to end encrypted"));
        e2e_note->setStyleSheet(QStringLiteral("color: %1; font-size: 11px;").arg(QLatin1String(SUBTEXT_COLOR)));
    } else {
        e2e_note->setText(problem.isEmpty() ? QStringLiteral("not encrypted: this device has no account key yet")
                                            : QStringLiteral("not encrypted: ") + problem);
        e2e_note->setStyleSheet(QStringLiteral("color: #b00020; font-size: 11px;"));
    }
}

// Shows the text in the cloud panel and explains below it why it was refused. The note stays until
// another one replaces it or show_local_clipboard clears it.
void MainPage::show_refused_clipboard(const QString& text, const QString& note) {
    show_received_clipboard(text);
    show_clipboard_not_synced(note);
}

// The same status may be reported again and again; an equal text leaves the label and its layout
// untouched.
void MainPage::set_net_status(const QString& text) {
    if (net_status_label->text() != text) {
        net_status_label->setText(text);
    }
}

void MainPage::show_clipboard_not_synced(const QString& reason) {
    clip_status_label->setText(reason);
    clip_status_label->show();
}

// Returns a new menu that the caller must run and delete, or null when no item lies at the
// position. The page is its parent, so it is also deleted if the page goes first. The actions hold
// the ID by value and stay valid when the item itself is gone.
QMenu* MainPage::device_menu_at(const QPoint& pos) {
    const QListWidgetItem* item = list->itemAt(pos);
    if (item == nullptr) {
        return nullptr;
    }
    // Read now: the list may be refilled while the menu runs its own event loop.
    const QString id = item->data(Qt::UserRole).toString();
    const QString own = _own_device_id();

    auto* menu = new QMenu(this);
    connect(menu->addAction(QStringLiteral("Copy Device ID")), &QAction::triggered, this,
            [id] { set_clipboard_text(id); });
    connect(menu->addAction(QStringLiteral("Rename Device")), &QAction::triggered, this,
            [this, id] { Q_EMIT rename_device(id); });
    // Sending to oneself is left out only when the own ID is known and equal. While it is still
    // empty, each device is offered the entry, this one included.
    if (own.isEmpty() || id != own) {
        connect(menu->addAction(QStringLiteral("Send File \u2192")), &QAction::triggered, this,
                [this, id] { Q_EMIT send_file(id); });
    }
    menu->addSeparator();
    connect(menu->addAction(QStringLiteral("Remove Device")), &QAction::triggered, this,
            [this, id] { Q_EMIT remove_device(id); });
    return menu;
}

// Follows device_menu_at in ownership and in copying the ID, but returns null in two more cases: a
// member without an ID, who could not be addressed, and this device itself. With the own ID still
// unknown, any member that has an ID gets the menu.
QMenu* MainPage::member_menu_at(const QPoint& pos) {
    const QListWidgetItem* item = wh_members->itemAt(pos);
    if (item == nullptr) {
        return nullptr;
    }
    // This device's own entry has no menu; every other member offers only a file.
    const QString id = item->data(Qt::UserRole).toString();
    if (id.isEmpty() || id == _own_device_id()) {
        return nullptr;
    }
    auto* menu = new QMenu(this);
    connect(menu->addAction(QStringLiteral("Send File \u2192")), &QAction::triggered, this,
            [this, id] { Q_EMIT send_file_to_member(id); });
    return menu;
}

// Takes over the menu, runs it and deletes it; null means there is nothing to show. exec blocks
// until the menu closes, but other events are still handled in the meantime.
void MainPage::_run_menu(QMenu* menu, QWidget* on, const QPoint& pos) {
    if (menu == nullptr) {
        return;
    }
    // The page may be torn down while the menu's loop runs; only delete what still exists.
    QPointer<QMenu> guard(menu);
    // The widget is used only to map the position before the loop starts, so it may disappear
    // while the menu is open.
    menu->exec(on->mapToGlobal(pos));
    // QPointer turns null if the menu was already deleted along with its parent page, and deleting
    // null does nothing. Nothing after this point may touch the page, which can be gone as well.
    delete guard.data();
}

} // namespace ostrelo
