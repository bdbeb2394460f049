// The settings dialog: account, device, downloads, notification sound, start at log-in, transfer mode, clipboard
// and about rows.

#include "ostrelo/gui/pages.h"

#include "ostrelo/api_client.h"
#include "ostrelo/clipboard_monitor.h"
#include "ostrelo/config.h"
#include "ostrelo/gui/styles.h"
#include "ostrelo/gui/wait_cursor.h"
#include "ostrelo/platform.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QDesktopServices>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QUrl>
#include <QVBoxLayout>

#include <stdexcept>

namespace ostrelo {

namespace {

// Builds the settings dialog from cards of uniform rows and applies each change at once; there is
// no separate save step. Configuration changes go through _store, which writes the value, and on
// failure tries to put the old one back, redraws the controls from the configuration and reports
// the error. Signals go out only after a successful write. The start-at-log-in box and the device
// name bypass _store, since their state lives outside the configuration values.
const char* const MODE_PROPERTY = "mode_value";

// The value is the exact string kept in the configuration and passed on by transfer_mode_changed,
// so changing one would leave stored settings without a match. The other fields are for display
// only.
struct Mode {
    const char* value;
    const char* icon;
    const char* title;
    const char* subtitle;
};

// The order here is the order of the rows, and the constructor's loop counts to 3 and fills
// mode_buttons with the same index. A fourth mode needs all three places changed.
const Mode MODES[3] = {
    {"automatic", "\u26A1", "Automatic", "Uses LAN when available, falls back to cloud"},
    {"lan only", "\U0001F4E1", "LAN Only", "Direct device-to-device, no cloud upload"},
    {"cloud only", "\u2601\uFE0F", "Cloud Only", "Always routes through cloud server"},
};

// Besides filling the gap for the reader, the dash makes sure the text is never null, so add_row
// creates a subtitle label that _rename can later update.
QString or_dash(const QString& text) {
    return text.isEmpty() ? QStringLiteral("\u2014") : text;
}

QFrame* divider() {
    auto* line = new QFrame;
    line->setObjectName(QStringLiteral("settings_divider"));
    return line;
}

// A card section: caption above a framed column of rows; returns the card's layout.
QVBoxLayout* add_section(QVBoxLayout* content, const QString& caption) {
    // The returned layout belongs to the card just added, so the rows that follow land in the
    // newest section. The constructor reuses one variable for this, and each call ends the section
    // before it.
    auto* section = new QVBoxLayout;
    section->setSpacing(6);
    section->addWidget(_section_label(caption));
    auto* card = new QFrame;
    card->setObjectName(QStringLiteral("settings_card"));
    auto* rows = new QVBoxLayout(card);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(0);
    section->addWidget(card);
    content->addLayout(section);
    return rows;
}

// One row: icon, title and optional subtitle, then the control at the right end. Returns the subtitle
// label (nullptr without subtitle).
QLabel* add_row(QVBoxLayout* card, const QString& icon, const QString& title, const QString& subtitle, QWidget* control,
                FittingLabel::Fit subtitle_fit = FittingLabel::Fit::wrap) {
    // The row takes ownership of the control through its layout; the dialog's own pointer to it is
    // only for access. A null control gives a row that just displays something, such as the
    // version.
    auto* row = new QFrame;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(16, 12, 16, 12);
    layout->setSpacing(12);

    auto* icon_label = new QLabel(icon);
    icon_label->setFixedWidth(22);
    _set_font_points(icon_label, 15);
    layout->addWidget(icon_label);

    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    // Texts of any length (an e-mail address, a device name, a folder path) fit the row's width: the
    // dialog never needs a horizontal scroll bar.
    auto* title_label = new FittingLabel(FittingLabel::Fit::wrap, title);
    title_label->setStyleSheet(QStringLiteral("color: %1; font-size: 13px;").arg(QLatin1String(TEXT_COLOR)));
    texts->addWidget(title_label);
    QLabel* subtitle_label = nullptr;
    // Null and empty differ here: QString() means no subtitle at all and a null result, while an
    // empty but non-null string still creates a label. A caller that keeps the label to change it
    // later must therefore pass a non-null text.
    if (!subtitle.isNull()) {
        subtitle_label = new FittingLabel(subtitle_fit, subtitle);
        subtitle_label->setStyleSheet(subtext_style());
        subtitle_label->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
        texts->addWidget(subtitle_label);
    }
    layout->addLayout(texts, 1); // the subtitle takes the width the control leaves
    layout->addStretch();
    if (control != nullptr) {
        // A check box or radio button without text would otherwise paint the window colour beside its
        // indicator, a dark patch on the card.
        if (qobject_cast<QCheckBox*>(control) != nullptr || qobject_cast<QRadioButton*>(control) != nullptr) {
            control->setStyleSheet(QStringLiteral("background-color: transparent;"));
        }
        layout->addWidget(control);
    }
    card->addWidget(row);
    return subtitle_label;
}

QPushButton* row_button(const QString& object_name, const QString& text, const QString& style) {
    auto* button = new QPushButton(text);
    button->setObjectName(object_name);
    button->setStyleSheet(style);
    return button;
}

} // namespace

// Shows the end of a long ID: "a1b2c3d4e5f6" becomes three dots and "c3d4e5f6". An ID under eight
// characters is shown whole, and an empty one as a dash. The result is for display only and must
// not be used to address a device.
QString short_device_id(const QString& device_id) {
    if (device_id.isEmpty()) {
        return QStringLiteral("\u2014");
    }
    if (device_id.size() >= 8) {
        return QStringLiteral("\u00B7\u00B7\u00B7") + device_id.right(8);
    }
    return device_id;
}

// The dialog keeps cfg and api as plain pointers and does not delete them, so both must outlive
// it. cfg is used right away and must not be null; api may be null, which only makes renaming fail
// with a message.
SettingsDialog::SettingsDialog(ConfigManager* cfg, APIClient* api, const QString& email, const QString& username,
                               const QString& device_id, const QString& device_name, QWidget* parent)
    : QDialog(parent), _cfg(cfg), _api(api), _email(email), _username(username), _device_id(device_id),
      _alias(device_name) {
    setWindowTitle(QStringLiteral("Settings"));
    setModal(true);
    setMinimumWidth(440);
    resize(460, 600);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    auto* scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    outer->addWidget(scroll, 1);
    auto* body = new QWidget;
    auto* content = new QVBoxLayout(body);
    content->setContentsMargins(20, 16, 20, 24);
    content->setSpacing(18);

    QVBoxLayout* card = add_section(content, QStringLiteral("Account"));
    email_value = add_row(card, QStringLiteral("\U0001F4E7"), QStringLiteral("Email"), or_dash(_email), nullptr);
    card->addWidget(divider());
    btn_sign_out = row_button(QStringLiteral("btn_sign_out"), QStringLiteral("Sign Out"), compact_danger_btn_style());
    add_row(card, QStringLiteral("\U0001F6AA"), QStringLiteral("Sign Out"), QString(), btn_sign_out);

    card = add_section(content, QStringLiteral("This Device"));
    btn_rename = row_button(QStringLiteral("btn_rename"), QStringLiteral("Rename"), compact_btn_style());
    device_name_value =
        add_row(card, QStringLiteral("\U0001F4BB"), QStringLiteral("Device Name"), or_dash(_alias), btn_rename);
    card->addWidget(divider());
    btn_copy = row_button(QStringLiteral("btn_copy"), QStringLiteral("Copy"), compact_btn_style());
    device_id_value =
        add_row(card, QStringLiteral("\U0001F511"), QStringLiteral("Device ID"), short_device_id(_device_id), btn_copy);

    card = add_section(content, QStringLiteral("Downloads"));
    btn_change_dir = row_button(QStringLiteral("btn_change_dir"), QStringLiteral("Change"), compact_btn_style());
    // A path is shortened in the middle, not wrapped, so its start and its last folder stay
    // readable in one line.
    download_dir_value = add_row(card, QStringLiteral("\U0001F4C1"), QStringLiteral("Download Folder"),
                                 _cfg->get_download_dir(), btn_change_dir, FittingLabel::Fit::elide_middle);

    card = add_section(content, QStringLiteral("Notifications"));
    sound_check = new QCheckBox;
    sound_check->setObjectName(QStringLiteral("sound_check"));
    sound_check->setAccessibleName(QStringLiteral("Sound on file received"));
    sound_check->setChecked(_cfg->get_notif_sound());
    add_row(card, QStringLiteral("\U0001F514"), QStringLiteral("Sound on file received"), QString(), sound_check);

    // Start at log-in: the state is the autostart entry itself, not a configuration value.
    autostart_check = new QCheckBox;
    autostart_check->setObjectName(QStringLiteral("autostart_check"));
    autostart_check->setAccessibleName(QStringLiteral("Start Ostrelo when I log in"));
    autostart_check->setChecked(autostart_enabled());
    add_row(card, QStringLiteral("\U0001F680"), QStringLiteral("Start Ostrelo when I log in"), QString(),
            autostart_check);

    card = add_section(content, QStringLiteral("File Transfer Mode"));
    // Qt's own exclusivity works only among radio buttons with the same parent, and here each
    // button sits in a row frame of its own. The group is what ties the three together.
    _mode_group = new QButtonGroup(this);
    _mode_group->setExclusive(true);
    const QString stored_mode = _cfg->get_transfer_mode();
    for (int i = 0; i < 3; ++i) {
        const Mode& mode = MODES[i];
        auto* radio = new QRadioButton;
        // The name is made from the value with spaces replaced: "lan only" gives "mode_lan_only".
        radio->setObjectName(QStringLiteral("mode_") + QString::fromLatin1(mode.value).replace(' ', '_'));
        radio->setAccessibleName(QString::fromUtf8(mode.title));
        radio->setProperty(MODE_PROPERTY, QString::fromLatin1(mode.value));
        // If the stored mode is none of the three, no button is checked, and the dialog shows no
        // choice rather than a wrong one.
        radio->setChecked(stored_mode == QLatin1String(mode.value));
        _mode_group->addButton(radio);
        mode_buttons[i] = radio;
        if (i > 0) {
            card->addWidget(divider());
        }
        add_row(card, QString::fromUtf8(mode.icon), QString::fromUtf8(mode.title), QString::fromUtf8(mode.subtitle),
                radio);
    }

    card = add_section(content, QStringLiteral("Clipboard"));
    secrets_check = new QCheckBox;
    secrets_check->setObjectName(QStringLiteral("secrets_check"));
    secrets_check->setAccessibleName(QStringLiteral("Sync text marked secret by password managers"));
    secrets_check->setChecked(_cfg->get_sync_secrets());
    add_row(card, QStringLiteral("\U0001F512"), QStringLiteral("Sync text marked secret by password managers"),
            QString(), secrets_check);

    card = add_section(content, QStringLiteral("About"));
    add_row(card, QStringLiteral("\u2139\uFE0F"), QStringLiteral("Version"), QString::fromLatin1(APP_VERSION), nullptr);
    card->addWidget(divider());
    btn_open_website = row_button(QStringLiteral("btn_open_website"), QStringLiteral("Open"), ghost_btn_style());
    website_value =
        add_row(card, QStringLiteral("\U0001F310"), QStringLiteral("Website"), website_address(), btn_open_website);

    content->addStretch();
    scroll->setWidget(body);

    // Below the scrolled rows, always in view.
    auto* footer = new QHBoxLayout;
    footer->setContentsMargins(20, 10, 20, 14);
    footer->addStretch();
    btn_close = row_button(QStringLiteral("btn_close"), QStringLiteral("Close"), secondary_btn_style());
    // Return closes the dialog unless another push button has the focus, since QDialog lets a
    // focused auto-default button take over that role.
    btn_close->setDefault(true);
    footer->addWidget(btn_close);
    outer->addLayout(footer);

    // Connected only now, so that setting the initial states above stores and emits nothing.
    connect(btn_sign_out, &QPushButton::clicked, this, &SettingsDialog::_sign_out);
    connect(btn_rename, &QPushButton::clicked, this, &SettingsDialog::_rename);
    connect(btn_copy, &QPushButton::clicked, this, &SettingsDialog::_copy_id);
    connect(btn_change_dir, &QPushButton::clicked, this, &SettingsDialog::_change_dir);
    connect(sound_check, &QCheckBox::toggled, this, &SettingsDialog::_sound_toggled);
    connect(autostart_check, &QCheckBox::toggled, this, &SettingsDialog::_autostart_toggled);
    connect(_mode_group, &QButtonGroup::buttonToggled, this, &SettingsDialog::_mode_toggled);
    connect(secrets_check, &QCheckBox::toggled, this, &SettingsDialog::_secrets_toggled);
    connect(btn_open_website, &QPushButton::clicked, this, &SettingsDialog::_open_website);
    connect(btn_close, &QPushButton::clicked, this, &QDialog::reject);
}

// The Close button ends the dialog through reject() too, so the result code cannot tell the two
// apart; the flag does. It is set first, so that it is already true for anything that reacts to
// the dialog closing.
void SettingsDialog::_sign_out() {
    sign_out_requested = true;
    reject();
}

// The service is asked first, and the dialog changes its own name only after the call returns
// without an exception. A cancelled box, or a name of nothing but spaces, ends here without a
// message; "  Desk  " is sent as "Desk".
void SettingsDialog::_rename() {
    bool ok = false;
    const QString entered = QInputDialog::getText(this, QStringLiteral("Rename Device"),
                                                  QStringLiteral("Enter new name:"), QLineEdit::Normal, _alias, &ok);
    const QString name = entered.trimmed();
    if (!ok || name.isEmpty()) {
        return;
    }
    try {
        // The guard lives inside the try block, so it is destroyed before the catch block runs and
        // the warning box no longer has the wait cursor.
        const WaitCursor wait;
        const std::optional<MqttCreds> creds = _cfg->get_mqtt_creds();
        // Missing credentials and a missing service object are thrown like a failed request, so
        // all three end in the same warning and leave the old name in place.
        if (!creds) {
            throw std::runtime_error("MQTT credentials missing; please sign in again");
        }
        if (_api == nullptr) {
            throw std::runtime_error("No connection to the service");
        }
        _api->set_device_alias(_email, _username, creds->password, _device_id, name);
    } catch (const std::exception& error) {
        QMessageBox::warning(this, QStringLiteral("Rename Failed"), QString::fromUtf8(error.what()));
        return;
    }
    // _alias is also the text offered the next time the box opens, so it has to follow the label.
    _alias = name;
    device_name_value->setText(name);
    Q_EMIT rename_done();
}

// Copies the full ID, not the shortened form shown in the row. With no ID the clipboard keeps what
// it had.
void SettingsDialog::_copy_id() {
    if (!_device_id.isEmpty()) {
        set_clipboard_text(_device_id);
    }
}

// The old folder serves twice: as the starting point of the chooser and as the value to restore if
// the write fails. Cancelling the chooser gives an empty path and changes nothing. The label and
// the signal follow only after the new path is stored.
void SettingsDialog::_change_dir() {
    const QString before = _cfg->get_download_dir();
    const QString path = QFileDialog::getExistingDirectory(this, QStringLiteral("Select Download Folder"), before);
    if (path.isEmpty()) {
        return;
    }
    if (!_store([&] { _cfg->set_download_dir(path); }, [&] { _cfg->set_download_dir(before); })) {
        return;
    }
    download_dir_value->setText(path);
    Q_EMIT download_dir_changed(path);
}

// The handler runs only when the state really flips, so the old value is simply the opposite of
// the new one and need not be read first.
void SettingsDialog::_sound_toggled(bool enabled) {
    if (!_store([&] { _cfg->set_notif_sound(enabled); }, [&] { _cfg->set_notif_sound(!enabled); })) {
        return;
    }
    Q_EMIT notif_sound_changed(enabled);
}

// On failure the box is set from autostart_enabled() instead of being flipped back, because a
// failed call does not say which state it left behind. Blocking the signals keeps this correction
// from calling the handler again, and the blocker's scope ends before the error box opens.
void SettingsDialog::_autostart_toggled(bool enabled) {
    try {
        set_autostart(enabled);
    } catch (const std::exception& error) {
        {
            const QSignalBlocker block(autostart_check);
            autostart_check->setChecked(autostart_enabled());
        }
        QMessageBox::critical(this, QStringLiteral("Error"), QString::fromUtf8(error.what()));
    }
}

// One switch makes the group report twice, once for the button going off and once for the one
// going on. From "automatic" to "lan only", the first report is dropped here and only "lan only"
// is stored.
void SettingsDialog::_mode_toggled(QAbstractButton* button, bool checked) {
    if (!checked) {
        return;
    }
    const QString mode = button->property(MODE_PROPERTY).toString();
    if (mode.isEmpty()) {
        return;
    }
    // Read before the write, because _store needs the old mode for its restore step, and the
    // button that went off is not passed along.
    const QString before = _cfg->get_transfer_mode();
    if (!_store([&] { _cfg->set_transfer_mode(mode); }, [&] { _cfg->set_transfer_mode(before); })) {
        return;
    }
    Q_EMIT transfer_mode_changed(mode);
}

// No signal follows this setting, so the result of _store is not needed; on failure it has already
// reset the box and told the user.
void SettingsDialog::_secrets_toggled(bool enabled) {
    _store([&] { _cfg->set_sync_secrets(enabled); }, [&] { _cfg->set_sync_secrets(!enabled); });
}

void SettingsDialog::_open_website() {
    // The scheme is added here, so website_address() has to return the address without one, which
    // is also how the row displays it.
    QDesktopServices::openUrl(QUrl(QStringLiteral("https://") + website_address()));
}

// Returns true only if write finished without an exception; callers must not emit or update
// anything otherwise. If switching the sound off fails, restore asks for "on" again, the box is
// checked again, the error is shown and the result is false. Only exceptions derived from
// std::exception are handled.
bool SettingsDialog::_store(const std::function<void()>& write, const std::function<void()>& restore) {
    QString reason;
    try {
        write();
        return true;
    } catch (const std::exception& error) {
        // The message is copied because the exception object ends with this block, while the box
        // that shows it opens only after the restore. An error in the restore itself is dropped,
        // so the user sees the first cause.
        reason = QString::fromUtf8(error.what());
    }
    // The store may keep the new value in memory although its file kept the old one: ask it for the old
    // value again (its write may fail as well), then show the stored state before the box's own loop runs.
    try {
        restore();
    } catch (const std::exception&) {
    }
    _show_stored_state();
    QMessageBox::critical(this, QStringLiteral("Error"), reason);
    return false;
}

// Redraws each control whose value goes through _store, whichever of them failed. The signals are
// blocked because setChecked would otherwise reach the toggled handlers, which would write again
// and could fail again, opening one box after another.
void SettingsDialog::_show_stored_state() {
    {
        const QSignalBlocker block(sound_check);
        sound_check->setChecked(_cfg->get_notif_sound());
    }
    const QString mode = _cfg->get_transfer_mode();
    // The group reports toggles itself, even from a button whose signals are blocked.
    const QSignalBlocker block_group(_mode_group);
    // An exclusive group never lets every button go unchecked; a stored mode outside the three needs that.
    _mode_group->setExclusive(false);
    // Every button is set explicitly, on or off, because with exclusivity switched off checking
    // one no longer clears the others.
    for (QRadioButton* radio : mode_buttons) {
        const QSignalBlocker block(radio);
        radio->setChecked(radio->property(MODE_PROPERTY).toString() == mode);
    }
    // Must be switched on again before the user can click, or several modes could be checked at
    // once. The group's signals stay blocked until the method returns.
    _mode_group->setExclusive(true);
    download_dir_value->setText(_cfg->get_download_dir());
    const QSignalBlocker block_secrets(secrets_check);
    secrets_check->setChecked(_cfg->get_sync_secrets());
}

} // namespace ostrelo
