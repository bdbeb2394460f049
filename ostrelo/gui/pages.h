#pragma once

// The window's pages: sign-in, two-step sign-up, password reset and the signed-in main page, plus the
// modal settings dialog and the small widget builders they share. Pages hold no logic: they take the
// user's input, emit it as signals and offer setters; the main window connects them to the controllers.
// GUI thread only.

#include <QDialog>
#include <QFrame>
#include <QLabel>
#include <QListWidget>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <utility>

class QAbstractButton;
class QButtonGroup;
class QCheckBox;
class QHBoxLayout;
class QLineEdit;
class QMenu;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QRadioButton;
class QScrollArea;
class QStackedLayout;
class QToolButton;
class QVBoxLayout;

namespace ostrelo {

class APIClient;
class ConfigManager;

// The product website, without scheme: OSTRELO_WEBSITE when set, else "ostrelo.app". Opened over HTTPS.
QString website_address();

// --- Shared builders ---------------------------------------------------------------------------------

// "ostrelo.png" from ICON_DIR() scaled to size × size; an empty label when the file is missing.
QLabel* _logo_label(int size = 40);
QFrame* _h_rule();
// The caption in upper case, small, bold and spaced.
QLabel* _section_label(const QString& text);
// A frame named "card", 380 px wide, and its vertical layout.
std::pair<QFrame*, QVBoxLayout*> _auth_card();
// A row that keeps `widget` centred at its own width.
QHBoxLayout* _centered(QWidget* widget);
// Sets the default family's font at `points` on the widget, and the same size (and weight) in its own
// style sheet: the application sheet gives every widget 13px, which outranks a font set in code.
void _set_font_points(QWidget* widget, int points, bool bold = false);

// A label that never widens its layout, for texts of any length (status lines, paths, names): it asks for
// no more than a few characters of width at least, and either wraps at word boundaries (a word longer
// than the line is cut at the edge) or keeps one line and elides the middle. When its text does not show
// whole, the tool tip shows it. text() is always the whole text.
class FittingLabel : public QLabel {
public:
    enum class Fit { wrap, elide_middle };
    explicit FittingLabel(Fit fit, const QString& text = QString(), QWidget* parent = nullptr);

    // Whether the text shows shortened at the current width.
    bool is_cut() const;
    QSize minimumSizeHint() const override;

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    Fit _fit;
};

// --- Authentication pages ----------------------------------------------------------------------------

class SignInPage : public QWidget {
    Q_OBJECT
public:
    explicit SignInPage(QWidget* parent = nullptr);

    QLineEdit* e = nullptr; // e-mail
    QLineEdit* p = nullptr; // password; Return submits
    QPushButton* btn_sign_in = nullptr;
    QPushButton* btn_create_account = nullptr;
    QPushButton* btn_forgot = nullptr;

Q_SIGNALS:
    // E-mail trimmed, password as typed.
    void sign_in(const QString& email, const QString& password);
    void to_sign_up();
    void to_forgot();

private:
    void _submit();
};

class SignUpPage : public QWidget {
    Q_OBJECT
public:
    explicit SignUpPage(QWidget* parent = nullptr);

    // Request step: first name, last name, e-mail, password. Verify step: the code (at most 6 characters).
    QLineEdit* f = nullptr;
    QLineEdit* l = nullptr;
    QLineEdit* e = nullptr;
    QLineEdit* p = nullptr;
    QLineEdit* t = nullptr;
    QPushButton* btn_send = nullptr;
    QPushButton* btn_back = nullptr;
    QPushButton* btn_verify = nullptr;
    QPushButton* btn_start_over = nullptr;

    // Shows the verify step.
    void show_verify();
    // Clears all five fields and the cached e-mail and shows the request step.
    void reset();
    // 0: request step, 1: verify step.
    int current_step() const;
    // The trimmed e-mail of the last request.
    QString email_cache() const { return _email_cache; }

Q_SIGNALS:
    void sign_up_request(const QString& first, const QString& last, const QString& email, const QString& password);
    void sign_up_verify(const QString& email, const QString& code);
    void to_sign_in();

private:
    void _request();
    void _verify();

    QStackedLayout* _steps = nullptr;
    QString _email_cache;
};

class ForgotPasswordPage : public QWidget {
    Q_OBJECT
public:
    explicit ForgotPasswordPage(QWidget* parent = nullptr);

    QLineEdit* e = nullptr; // Return submits
    QPushButton* btn_send = nullptr;
    QPushButton* btn_back = nullptr;

Q_SIGNALS:
    // The e-mail trimmed and in lower case.
    void request_reset(const QString& email);
    void to_sign_in();

private:
    void _submit();
};

// --- Main page ---------------------------------------------------------------------------------------

// The device grid: takes only drags that carry URLs, and reports drops on an item.
class DeviceListWidget : public QListWidget {
    Q_OBJECT
public:
    explicit DeviceListWidget(QWidget* parent = nullptr);

Q_SIGNALS:
    void files_dropped(const QStringList& paths, const QString& device_id);

protected:
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
};

// At most this many characters of a clipboard text go into a panel.
inline constexpr int CLIPBOARD_PREVIEW_CHARS = 4000;
// `text` itself when it is short enough, else its first CLIPBOARD_PREVIEW_CHARS characters (never half a
// surrogate pair) and a line saying how long the whole text is.
QString clipboard_preview(const QString& text);

class MainPage : public QWidget {
    Q_OBJECT
public:
    explicit MainPage(QWidget* parent = nullptr);

    // This device's id, asked each time a menu is built; empty (or unset) counts every item as another
    // device.
    void set_device_id_fn(std::function<QString()> fn);

    void set_connected(bool connected);
    // Shows or hides the bar; value and (non-empty) format are set only when showing.
    void set_progress(bool visible, int value = 0, const QString& fmt = QString());
    void set_file_status(const QString& text);
    // This device's clipboard text after it was sent (clears the not-synced line), the text received from
    // another device or the echo of this device's own, and the reason a local text was not sent.
    void show_local_clipboard(const QString& text);
    void show_received_clipboard(const QString& text);
    void show_clipboard_not_synced(const QString& reason);
    // The network status line; setting the text it already shows draws nothing.
    void set_net_status(const QString& text);
    // The lock line: encrypted, or "not encrypted: {problem}".
    void set_encryption(bool encrypted, const QString& problem);
    // Another device's text that was not put on the clipboard: shown in the received panel with a note.
    void show_refused_clipboard(const QString& text, const QString& note);

    // The device menu for the item at `pos` (viewport coordinates of `list`), or nullptr when no item lies
    // there. Its actions act on the id read now. The caller owns the menu (it is parented to the page).
    QMenu* device_menu_at(const QPoint& pos);
    // The same for the wormhole member list: "Copy Device ID" and, for another device, "Send File →".
    QMenu* member_menu_at(const QPoint& pos);

    // Header.
    QLabel* sync_label = nullptr;
    QLabel* e2e_note = nullptr;
    QPushButton* btn_toggle = nullptr;
    QToolButton* btn_wormhole = nullptr; // menu: "Create Wormhole", "Join Wormhole…"
    QToolButton* btn_settings = nullptr;
    QLabel* news_label = nullptr;
    // Devices; items carry the device id as Qt::UserRole data.
    DeviceListWidget* list = nullptr;
    // Clipboard panels. They show a bounded preview (clipboard_preview): laying out one very long line
    // blocks the event loop for seconds.
    QPlainTextEdit* current_clip_text = nullptr;
    QPlainTextEdit* last_msg_text = nullptr;
    // Below the panels: why the last local text was not synced; hidden while empty.
    QLabel* clip_status_label = nullptr;
    // Progress area.
    QProgressBar* progress_bar = nullptr;
    QLabel* file_status_label = nullptr;
    QLabel* net_status_label = nullptr;
    // Wormhole panel; member items carry the device id as Qt::UserRole data.
    QFrame* wh_frame = nullptr;
    QLabel* wh_id_label = nullptr;
    QLabel* wh_expiry_label = nullptr;
    QListWidget* wh_members = nullptr;
    QPushButton* share_btn = nullptr;
    QPushButton* btn_leave = nullptr;

Q_SIGNALS:
    void toggle_conn();
    void settings_requested();
    void files_dropped(const QStringList& paths, const QString& device_id);
    void send_file(const QString& device_id);
    void rename_device(const QString& device_id);
    void remove_device(const QString& device_id);
    void create_wormhole_requested();
    void join_wormhole_requested();
    void share_wormhole_requested();
    void leave_wormhole_requested();
    void send_file_to_member(const QString& device_id);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWidget* _build_header();
    QWidget* _build_wormhole_panel();
    QString _own_device_id() const;
    void _run_menu(QMenu* menu, QWidget* on, const QPoint& pos);

    QLabel* _status_dot = nullptr;
    QScrollArea* _scroll = nullptr;
    std::function<QString()> _device_id_fn;
};

// --- Settings dialog ---------------------------------------------------------------------------------

// Modal; every control stores its value at once through the configuration store (or, for the rename,
// one service call) and announces it. Sign-out only raises `sign_out_requested` and closes.
class SettingsDialog : public QDialog {
    Q_OBJECT
public:
    SettingsDialog(ConfigManager* cfg, APIClient* api, const QString& email, const QString& username,
                   const QString& device_id, const QString& device_name = QString(), QWidget* parent = nullptr);

    bool sign_out_requested = false;

    QLabel* email_value = nullptr;
    QLabel* device_name_value = nullptr;
    QLabel* device_id_value = nullptr;
    QLabel* download_dir_value = nullptr;
    QLabel* website_value = nullptr;
    QPushButton* btn_sign_out = nullptr;
    QPushButton* btn_rename = nullptr;
    QPushButton* btn_copy = nullptr;
    QPushButton* btn_change_dir = nullptr;
    QPushButton* btn_open_website = nullptr;
    QPushButton* btn_close = nullptr; // closes the dialog, as Escape does
    QCheckBox* sound_check = nullptr;
    QCheckBox* autostart_check = nullptr; // "Start Ostrelo when I log in"
    // "automatic", "lan only", "cloud only", in this order.
    QRadioButton* mode_buttons[3] = {nullptr, nullptr, nullptr};
    // Read by the clipboard monitor from the stored file at each check; no signal needed.
    QCheckBox* secrets_check = nullptr;

Q_SIGNALS:
    void transfer_mode_changed(const QString& mode);
    void notif_sound_changed(bool enabled);
    void download_dir_changed(const QString& path);
    void rename_done();

private:
    void _sign_out();
    void _rename();
    void _copy_id();
    void _change_dir();
    void _sound_toggled(bool enabled);
    void _autostart_toggled(bool enabled);
    void _mode_toggled(QAbstractButton* button, bool checked);
    void _secrets_toggled(bool enabled);
    void _open_website();
    // Runs a store write; on failure runs `restore`, puts the controls back to the stored values, shows the
    // "Error" box with the reason and returns false. Nothing it calls throws out of it.
    bool _store(const std::function<void()>& write, const std::function<void()>& restore);
    void _show_stored_state();

    ConfigManager* _cfg;
    APIClient* _api;
    QString _email;
    QString _username;
    QString _device_id;
    QString _alias;
    QButtonGroup* _mode_group = nullptr;
};

// "···" and the last 8 characters of an id of 8 or more, the whole shorter id, or "—" for none.
QString short_device_id(const QString& device_id);

} // namespace ostrelo
