// The pages and the settings dialog as real widgets on the offscreen platform: user actions to signals,
// setters to visible texts, drops and menus on the device grid, the settings rows against a real
// configuration store (and a scripted service for the rename), and the fit of every page in a 500×680
// window under the application's style sheet.

#include "ostrelo/api_client.h"
#include "ostrelo/config.h"
#include "ostrelo/credential_store.h"
#include "ostrelo/gui/pages.h"
#include "ostrelo/gui/styles.h"
#include "ostrelo/platform.h"
#include "support/modal_watch.h"
#include "support/scripted_http_server.h"
#include "support/test_doubles.h"
#include "support/test_files.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QDesktopServices>
#include <QDir>
#include <QDragEnterEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QHelpEvent>
#include <QInputDialog>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QMessageBox>
#include <QMetaMethod>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <QTimer>
#include <QToolButton>
#include <QToolTip>
#include <QUrl>
#include <cmath>

#include <functional>
#include <memory>

using namespace ostrelo;
using ostrelo::testing::ScriptedHttpServer;
using ostrelo::testing::ScriptedResponse;

namespace {

using ostrelo::testing::on_next_modal;
using ostrelo::testing::pick_in_file_dialog;
using ostrelo::testing::read_file;

// Every signal of `object` whose emissions `spies` should watch, by name.
struct SignalRecorder {
    // Enumeration starts at methodOffset(), so signals declared by the object's own class get a
    // spy and inherited ones do not. A settings dialog that closes still emits QDialog::finished,
    // yet the recorder stays empty. Create the recorder after the set-up whose emissions should
    // not count.
    explicit SignalRecorder(QObject* object) {
        const QMetaObject* meta = object->metaObject();
        for (int i = meta->methodOffset(); i < meta->methodCount(); ++i) {
            const QMetaMethod method = meta->method(i);
            if (method.methodType() == QMetaMethod::Signal) {
                // The spies sit behind unique_ptr because QSignalSpy is not movable and the vector
                // may relocate its entries. The stored name has no parameter list, so overloads of
                // one signal would share a name.
                spies.emplace_back(QString::fromLatin1(method.name()), std::make_unique<QSignalSpy>(object, method));
            }
        }
    }
    // The names of the signals emitted, one entry per emission, grouped per signal in declaration order.
    QStringList emitted() const {
        // The grouping loses the order in time between different signals: A, B, A comes out as A,
        // A, B. A test that compares this list proves which signals came and how often, and has to
        // write its expected names in declaration order.
        QStringList names;
        for (const auto& [name, spy] : spies) {
            for (qsizetype i = 0; i < spy->count(); ++i) {
                names << name;
            }
        }
        return names;
    }
    // The arguments of the first emission of `name`, as texts.
    QStringList args(const QString& name) const {
        // An empty list means either that the signal was not emitted or that it carries no
        // arguments, so pair this with a check of emitted(). Later emissions of the same signal
        // are not looked at.
        for (const auto& [spy_name, spy] : spies) {
            if (spy_name == name && !spy->isEmpty()) {
                QStringList texts;
                for (const QVariant& arg : spy->first()) {
                    // A string list becomes one text joined with "|", because QVariant::toString()
                    // gives nothing useful for a list of several entries. Other values go through
                    // toString(), so a bool argument reads "false" or "true".
                    texts << (arg.canConvert<QStringList>() && arg.typeId() == QMetaType::QStringList
                                  ? arg.toStringList().join(QLatin1Char('|'))
                                  : arg.toString());
                }
                return texts;
            }
        }
        return {};
    }
    std::vector<std::pair<QString, std::unique_ptr<QSignalSpy>>> spies;
};

// Runs the user steps on a page: "name=text" types into a field, "click:name" clicks a button,
// "return:name" presses Return in a field, "call:show_verify" moves the sign-up page to its second step.
void run_steps(QWidget* page, const QStringList& steps) {
    // The page must already be shown, because a click demands a visible button. The QVERIFY macros
    // return from this helper, not from the test that called it: a bad step records a failure and
    // drops the remaining steps, while the caller still goes on to its own checks.
    for (const QString& step : steps) {
        if (step.startsWith(QLatin1String("click:"))) {
            auto* button = page->findChild<QAbstractButton*>(step.mid(6));
            QVERIFY2(button != nullptr, qPrintable(step));
            // Catches a click on a button that belongs to the other step of the sign-up page:
            // findChild finds it there too, although a user could not reach it.
            QVERIFY2(button->isVisible(), qPrintable(step));
            QTest::mouseClick(button, Qt::LeftButton);
        } else if (step.startsWith(QLatin1String("return:"))) {
            auto* edit = page->findChild<QLineEdit*>(step.mid(7));
            QVERIFY2(edit != nullptr, qPrintable(step));
            QTest::keyClick(edit, Qt::Key_Return);
        } else if (step == QLatin1String("call:show_verify")) {
            auto* sign_up = qobject_cast<SignUpPage*>(page);
            QVERIFY(sign_up != nullptr);
            sign_up->show_verify();
        } else {
            // Splits at the first "=", so the typed text may itself contain one. A position of 0
            // would mean a missing field name and -1 a step of no known form; both fail with the
            // step as the message.
            const qsizetype eq = step.indexOf(QLatin1Char('='));
            QVERIFY2(eq > 0, qPrintable(step));
            auto* edit = page->findChild<QLineEdit*>(step.left(eq));
            QVERIFY2(edit != nullptr, qPrintable(step));
            // Clearing first lets a later step replace what an earlier one typed into the same
            // field. Real key events are used instead of setText(), so the field handles the input
            // character by character as it would for a user.
            edit->clear();
            QTest::keyClicks(edit, step.mid(eq + 1));
        }
    }
}

// The count keeps growing when one SeenBox is passed to close_next_box() several times.
// settings_rename() expects 1 after the first box and 2 after the second, while title and text
// hold the latest box.
struct SeenBox {
    int count = 0;
    QString title;
    QString text;
};

// Records and closes the next message box.
void close_next_box(SeenBox& seen) {
    // Arm this before the action that opens the box, because exec() blocks the caller until the
    // box closes. The lambda keeps a reference to the SeenBox, which therefore has to outlive the
    // watch.
    on_next_modal<QMessageBox>([&seen](QMessageBox* box) {
        ++seen.count;
        seen.title = box->windowTitle();
        seen.text = box->text();
        box->close();
    });
}

// Answers the next text prompt with `text` (or cancels it when `accept` is false), noting its pre-filled text.
void answer_next_prompt(const QString& text, bool accept, QString* prefilled = nullptr) {
    // Captures by value, because the lambda runs after this function has returned and references
    // to its parameters would dangle. The string behind `prefilled` is written through a pointer,
    // so it must still exist when the prompt opens.
    on_next_modal<QInputDialog>([=](QInputDialog* dialog) {
        if (prefilled != nullptr) {
            *prefilled = dialog->textValue();
        }
        // The pre-filled text has to be read before this line, which overwrites it. The text is
        // set even when the prompt is then rejected, so a cancelled prompt shows that typed input
        // is discarded.
        dialog->setTextValue(text);
        if (accept) {
            dialog->accept();
        } else {
            dialog->reject();
        }
    });
}

// The certificate fields are base64 text, as they travel in JSON. The contents are placeholders;
// settings_rename() later looks for the password value in the body of the rename request.
QJsonObject credentials_answer() {
    return QJsonObject{{"username", "mqtt-user"},
                       {"password", "mqtt-pw"},
                       {"ca", QString::fromLatin1(QByteArray("CA").toBase64())},
                       {"cert", QString::fromLatin1(QByteArray("CERT").toBase64())},
                       {"key", QString::fromLatin1(QByteArray("KEY").toBase64())}};
}

// Receives the URLs that QDesktopServices would open.
class UrlSink : public QObject {
    Q_OBJECT
public:
    QStringList urls;
public Q_SLOTS:
    // QDesktopServices finds this slot by its name, given as the string "open", and passes a QUrl.
    // Renaming it or changing its parameter still compiles, but the URL then no longer arrives
    // here.
    void open(const QUrl& url) { urls << url.toString(); }
};

// Constructing the item with the list as parent appends it and gives the list ownership. The id
// under Qt::UserRole is what the menu and drop tests expect back from the page; an empty id gives
// the item that refuses drops.
QListWidgetItem* add_device(QListWidget* list, const QString& name, const QString& id) {
    auto* item = new QListWidgetItem(name, list);
    item->setData(Qt::UserRole, id);
    item->setData(Qt::UserRole + 1, QStringLiteral("Linux"));
    return item;
}

// A separator has no text of its own and is written as "-", so one list comparison covers the
// entries, their order and the position of the separator.
QStringList action_texts(const QMenu* menu) {
    QStringList texts;
    for (const QAction* action : menu->actions()) {
        texts << (action->isSeparator() ? QStringLiteral("-") : action->text());
    }
    return texts;
}

// Returns null when no entry has exactly this text, arrow and ellipsis characters included.
// Callers that need the entry use the result directly; device_menu() tests it for "Send File",
// which its own-device row lacks.
QAction* action_named(const QMenu* menu, const QString& text) {
    for (QAction* action : menu->actions()) {
        if (action->text() == text) {
            return action;
        }
    }
    return nullptr;
}

// Visible texts that do not fit: a label or button narrower or lower than its text needs, or lying
// outside the window (a scrolled area's content may extend beyond it).
QStringList clipped_texts(QWidget* window) {
    QStringList clipped;
    // Walks up from the parent and stops at the window, so a scroll area that contains the window
    // itself does not count. Widgets inside a scroll area are excused from lying within the
    // window, but their own size is still checked.
    const auto scrolled = [window](QWidget* w) {
        for (QWidget* p = w->parentWidget(); p != nullptr && p != window; p = p->parentWidget()) {
            if (qobject_cast<QScrollArea*>(p) != nullptr) {
                return true;
            }
        }
        return false;
    };
    for (QWidget* w : window->findChildren<QWidget*>()) {
        auto* label = qobject_cast<QLabel*>(w);
        auto* button = qobject_cast<QAbstractButton*>(w);
        // isVisibleTo(window) leaves out pages of a stacked widget that are not the current one,
        // as well as rows hidden on the page. Without it their unused geometry would be reported
        // as clipped.
        if ((label == nullptr && button == nullptr) || !w->isVisibleTo(window)) {
            continue;
        }
        const QString text = label != nullptr ? label->text() : button->text();
        if (text.isEmpty()) {
            continue;
        }
        // One line of the widget's font is the least height in both cases. A wrapping label may be
        // narrower than its hint, so its height for the present width decides; other labels and
        // buttons must be at least as wide as their size hint.
        bool fits = w->height() >= w->fontMetrics().height();
        if (label != nullptr && label->wordWrap()) {
            fits = fits && w->height() >= label->heightForWidth(w->width());
        } else {
            fits = fits && w->width() >= w->sizeHint().width();
        }
        // mapTo() gives the position in window coordinates, whatever the nesting of layouts, so
        // the rectangle can be compared with the window's own. A widget of sufficient size still
        // counts as clipped when it sticks out at an edge.
        const QRect in_window(w->mapTo(window, QPoint(0, 0)), w->size());
        if (!scrolled(w) && !window->rect().contains(in_window)) {
            fits = false;
        }
        if (!fits) {
            clipped << QStringLiteral("%1 (%2x%3, wants %4x%5)")
                           .arg(text)
                           .arg(w->width())
                           .arg(w->height())
                           .arg(w->sizeHint().width())
                           .arg(w->sizeHint().height());
        }
    }
    return clipped;
}

} // namespace

// Qt Test runs init() and cleanup() around each data row, not just around each function, so a row
// starts with its own home folder, configuration, server and client. The _data functions run
// before init() and must not touch these members.
class TestPages : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();

    void style_functions_data();
    void style_functions();
    void stylesheet_parses_cleanly();

    void auth_page_actions_data();
    void auth_page_actions();
    void sign_up_steps_and_reset();
    void mends_show_ampersands();
    void accessible_names();

    void main_page_construction_and_connected_look();
    void progress_keeps_format_while_hidden();
    void progress_text_reads_over_both_parts();
    void drops_on_device_list_data();
    void drops_on_device_list();
    void device_menu_data();
    void device_menu();
    void device_menu_runs_from_right_click();
    void wormhole_controls();
    void clipboard_panels_show_bounded_preview_data();
    void clipboard_panels_show_bounded_preview();
    void clipboard_not_synced_line();

    void settings_rows_show_values_data();
    void settings_rows_show_values();
    void settings_store_each_change();
    void settings_change_folder();
    void modal_watch_never_blocks_data();
    void modal_watch_never_blocks();
    void settings_rename();
    void settings_failing_store_shows_error_data();
    void settings_failing_store_shows_error();
    void settings_sign_out_copy_and_website();
    void settings_fit_their_width_and_close_data();
    void settings_fit_their_width_and_close();
    void settings_autostart_data();
    void settings_autostart();

    void status_lines_never_widen_the_window_data();
    void status_lines_never_widen_the_window();
    void pages_fit_500x680();

private:
    // The dialog gets raw pointers to the configuration and the client, so it has to be gone
    // before cleanup() resets them. The tests ensure this by holding the result in a local
    // variable.
    std::unique_ptr<SettingsDialog> make_dialog(const QString& device_id = QStringLiteral("dev-0123456789"),
                                                const QString& name = QStringLiteral("Laptop"));

    // Temporary home folder that HOME points to during a row. Configuration, downloads and
    // autostart entries end up below it, and its removal discards them.
    std::unique_ptr<QTemporaryDir> _home;
    std::unique_ptr<ConfigManager> _cfg;
    // Scripted service on the local machine that the client talks to. Its list of requests lets a
    // test prove that an action sent nothing.
    std::unique_ptr<ScriptedHttpServer> _server;
    std::unique_ptr<APIClient> _api;
};

// The order matters: HOME has to point to the new folder before the configuration is created, and
// the server must exist before the client takes its origin. A failed check here makes Qt Test skip
// the test body.
void TestPages::init() {
    _home = std::make_unique<QTemporaryDir>();
    QVERIFY(_home->isValid());
    qputenv("HOME", _home->path().toUtf8());
    _cfg = std::make_unique<ConfigManager>(make_memory_store());
    _server = std::make_unique<ScriptedHttpServer>();
    // Standing answer for tests that do not script their own; a successful rename receives this
    // message. settings_rename() later replaces it with a status 500.
    _server->answer_json(R"({"message": "Alias updated"})");
    _api = std::make_unique<APIClient>(_server->origin(),
                                       HttpTimeouts{std::chrono::milliseconds(2000), std::chrono::milliseconds(2000)});
    // The clipboard belongs to the whole process, so text copied by an earlier row would still be
    // there and could make a copy check pass by accident.
    QGuiApplication::clipboard()->clear();
}

void TestPages::cleanup() {
    // Releases in the reverse order of init(): the client before the server it points to, and the
    // home folder last, so that its files still exist while the other objects go.
    _api.reset();
    _server.reset();
    _cfg.reset();
    _home.reset();
}

// The dialog is created without a parent, so the returned pointer is its sole owner and no style
// sheet is inherited. Tests that need the application's style build the dialog with a styled
// parent or reparent this one.
std::unique_ptr<SettingsDialog> TestPages::make_dialog(const QString& device_id, const QString& name) {
    return std::make_unique<SettingsDialog>(_cfg.get(), _api.get(), QStringLiteral("ana@example.com"),
                                            QStringLiteral("ana"), device_id, name);
}

void TestPages::style_functions_data() {
    // The "actual" values are computed while the table is built, before the first row runs. The
    // expected texts are exact, so a changed colour or font size in the style functions has to be
    // repeated here.
    QTest::addColumn<QString>("actual");
    QTest::addColumn<QString>("expected");
    QTest::newRow("dot ok") << status_dot(true) << "<span style=\"color: #a6e3a1;\">&#9679;</span>";
    QTest::newRow("dot not ok") << status_dot(false) << "<span style=\"color: #f38ba8;\">&#9679;</span>";
    QTest::newRow("subtext") << subtext_style() << "color: #6c7086; font-size: 12px;";
    QTest::newRow("warn") << warn_style() << "color: #f9e2af; font-size: 12px;";
}

void TestPages::style_functions() {
    QFETCH(QString, actual);
    QFETCH(QString, expected);
    QCOMPARE(actual, expected);
}

// Qt reports sheet syntax errors only as warnings while polishing; collect them over every page.
void TestPages::stylesheet_parses_cleanly() {
    // The message handler below is a plain function pointer, so its lambda cannot capture and
    // needs a static list to write to. A static keeps its contents between calls, hence the
    // clear().
    static QStringList warnings;
    warnings.clear();
    const QtMessageHandler previous =
        qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& m) {
            // Keeps messages that mention "style" in any case or "parse" in lower case. While this
            // handler is installed, other messages are dropped and do not reach the log.
            if (m.contains(QLatin1String("style"), Qt::CaseInsensitive) || m.contains(QLatin1String("parse"))) {
                warnings << m;
            }
        });
    QStringList sheets = {APP_STYLESHEET,        accent_btn_style(),  ghost_btn_style(),         danger_btn_style(),
                          secondary_btn_style(), compact_btn_style(), compact_danger_btn_style()};
    // Each sheet is applied alone to a fresh window, so a syntax error in a button style cannot
    // hide behind the application sheet. Polishing takes place when widgets are shown, which is
    // why pages and dialog are really displayed.
    for (const QString& sheet : sheets) {
        QWidget window;
        window.setStyleSheet(sheet);
        auto* stack = new QStackedWidget(&window);
        stack->addWidget(new SignInPage);
        stack->addWidget(new SignUpPage);
        stack->addWidget(new MainPage);
        window.resize(500, 680);
        window.show();
        auto dialog = make_dialog();
        // As a child of the window the dialog inherits the sheet under test. The flags are passed
        // along because setParent() with one argument clears the window flags, and the dialog
        // would become an ordinary embedded widget.
        dialog->setParent(&window, dialog->windowFlags());
        dialog->show();
        QVERIFY(QTest::qWaitForWindowExposed(dialog.get()));
        dialog->hide();
        // Returns the dialog to its unique_ptr alone. As long as it has a parent, the window
        // counts as an owner too and would delete it if it were destroyed first.
        dialog->setParent(nullptr);
    }
    qInstallMessageHandler(previous);
    QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join(QLatin1Char('\n'))));
}

// Each row names a page, the steps for run_steps(), the expected signals separated by commas, and
// the arguments of the last of those signals. Two signals must be listed in the order in which the
// page declares them.
void TestPages::auth_page_actions_data() {
    QTest::addColumn<QString>("page");
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QString>("signals"); // all emitted (as SignalRecorder lists them); empty: none
    QTest::addColumn<QStringList>("args");

    QTest::newRow("sign in: click trims e-mail, keeps password")
        << "sign_in" << QStringList{"e=  Ana@Example.com ", "p= pass word ", "click:btn_sign_in"} << "sign_in"
        << QStringList{"Ana@Example.com", " pass word "};
    QTest::newRow("sign in: Return in password submits")
        << "sign_in" << QStringList{"e=a@b.c", "p=pw", "return:p"} << "sign_in" << QStringList{"a@b.c", "pw"};
    QTest::newRow("sign in: empty fields are emitted empty")
        << "sign_in" << QStringList{"click:btn_sign_in"} << "sign_in" << QStringList{"", ""};
    QTest::newRow("sign in: Return in e-mail does nothing")
        << "sign_in" << QStringList{"e=a@b.c", "p=pw", "return:e"} << "" << QStringList{};
    QTest::newRow("sign in: create account")
        << "sign_in" << QStringList{"click:btn_create_account"} << "to_sign_up" << QStringList{};
    QTest::newRow("sign in: forgot password")
        << "sign_in" << QStringList{"click:btn_forgot"} << "to_forgot" << QStringList{};

    QTest::newRow("sign up: request trims names and e-mail")
        << "sign_up" << QStringList{"f= Ana ", "l= Lima ", "e= Ana@Example.com ", "p= secret ", "click:btn_send"}
        << "sign_up_request" << QStringList{"Ana", "Lima", "Ana@Example.com", " secret "};
    QTest::newRow("sign up: empty request")
        << "sign_up" << QStringList{"click:btn_send"} << "sign_up_request" << QStringList{"", "", "", ""};
    QTest::newRow("sign up: Return in request fields does nothing")
        << "sign_up" << QStringList{"f=A", "l=B", "e=c@d.e", "p=pw", "return:f", "return:l", "return:e", "return:p"}
        << "" << QStringList{};
    QTest::newRow("sign up: back to sign in")
        << "sign_up" << QStringList{"click:btn_back"} << "to_sign_in" << QStringList{};
    QTest::newRow("sign up: verify uses the requested e-mail")
        << "sign_up" << QStringList{"e= first@x.io ",   "click:btn_send", "e=second@x.io",
                                    "call:show_verify", "t= 12345",       "click:btn_verify"}
        << "sign_up_request,sign_up_verify" << QStringList{"first@x.io", "12345"};
    // No request was made, so there is no stored address and the field's text is trimmed and used
    // instead. This row also shows that Return submits in the verify step, unlike in the request
    // fields above.
    QTest::newRow("sign up: verify without request takes the field")
        << "sign_up" << QStringList{"e= late@x.io ", "call:show_verify", "t=123456", "return:t"} << "sign_up_verify"
        << QStringList{"late@x.io", "123456"};
    // Seven digits are typed and "123456" goes out, so the last keystroke is dropped at the field.
    // The address is empty because the row neither requests a code nor fills in the e-mail.
    QTest::newRow("sign up: code refuses a seventh character")
        << "sign_up" << QStringList{"call:show_verify", "t=1234567", "click:btn_verify"} << "sign_up_verify"
        << QStringList{"", "123456"};
    QTest::newRow("sign up: short code with letters goes out as typed")
        << "sign_up" << QStringList{"call:show_verify", "t= ab1 ", "click:btn_verify"} << "sign_up_verify"
        << QStringList{"", "ab1"};
    QTest::newRow("sign up: empty code") << "sign_up" << QStringList{"call:show_verify", "click:btn_verify"}
                                         << "sign_up_verify" << QStringList{"", ""};

    // Here the address is lower-cased as well as trimmed. The sign-in and sign-up rows expect its
    // case unchanged, so the pages must not be made to share one clean-up of the address without
    // changing those rows.
    QTest::newRow("forgot: click trims and lower-cases")
        << "forgot" << QStringList{"e=  Ana@Example.COM ", "click:btn_send"} << "request_reset"
        << QStringList{"ana@example.com"};
    QTest::newRow("forgot: Return submits")
        << "forgot" << QStringList{"e=b@c.d", "return:e"} << "request_reset" << QStringList{"b@c.d"};
    QTest::newRow("forgot: empty e-mail")
        << "forgot" << QStringList{"click:btn_send"} << "request_reset" << QStringList{""};
    QTest::newRow("forgot: back to sign in")
        << "forgot" << QStringList{"click:btn_back"} << "to_sign_in" << QStringList{};
}

void TestPages::auth_page_actions() {
    QFETCH(QString, page);
    QFETCH(QStringList, steps);
    // A variable of this name compiles only when Qt's keyword macros are switched off, since
    // `signals` is otherwise a macro. For the same reason the class declarations use Q_SLOTS and
    // emissions use Q_EMIT.
    QFETCH(QString, signals);
    QFETCH(QStringList, args); // of the last signal

    // A page name other than "sign_in" or "sign_up" falls through to the forgot-password page, so
    // a misspelt name in the table shows up as a missing field or button in run_steps().
    std::unique_ptr<QWidget> widget;
    if (page == QLatin1String("sign_in")) {
        widget = std::make_unique<SignInPage>();
    } else if (page == QLatin1String("sign_up")) {
        widget = std::make_unique<SignUpPage>();
    } else {
        widget = std::make_unique<ForgotPasswordPage>();
    }
    widget->resize(500, 680);
    widget->show();
    QVERIFY(QTest::qWaitForWindowExposed(widget.get()));
    SignalRecorder recorder(widget.get());

    run_steps(widget.get(), steps);

    // SkipEmptyParts turns an empty column into an empty list. A plain split would give one empty
    // name, and the rows that expect no signal would fail.
    const QStringList expected = signals.split(QLatin1Char(','), Qt::SkipEmptyParts);
    QCOMPARE(recorder.emitted(), expected);
    if (!expected.isEmpty()) {
        QCOMPARE(recorder.args(expected.last()), args);
    }
}

// The page keeps three things across its steps: the current step, the field texts and the address
// of the last request. "Start over" changes the first and leaves the others; reset() clears them
// all.
void TestPages::sign_up_steps_and_reset() {
    SignUpPage page;
    page.show();
    QCOMPARE(page.current_step(), 0);
    run_steps(&page, {"f=Ana", "l=Lima", "e= ana@x.io ", "p=pw", "click:btn_send"});
    QCOMPARE(page.email_cache(), QStringLiteral("ana@x.io"));
    page.show_verify();
    QCOMPARE(page.current_step(), 1);
    QVERIFY(page.t->isVisible());
    QVERIFY(!page.btn_back->isVisible()); // no way back to sign-in from the verify step
    run_steps(&page, {"t=42", "click:btn_start_over"});
    // "Start over" only changes the step.
    QCOMPARE(page.current_step(), 0);
    QCOMPARE(page.f->text(), QStringLiteral("Ana"));
    QCOMPARE(page.t->text(), QStringLiteral("42"));
    QCOMPARE(page.email_cache(), QStringLiteral("ana@x.io"));

    // Moves to step 1 again before the reset. "Start over" had already returned to step 0, and
    // from there the check after reset() would pass even if reset() left the step alone.
    page.show_verify();
    page.reset();
    QCOMPARE(page.current_step(), 0);
    for (const QLineEdit* edit : {page.f, page.l, page.e, page.p, page.t}) {
        QVERIFY2(edit->text().isEmpty(), qPrintable(edit->objectName()));
    }
    QVERIFY(page.email_cache().isEmpty());
}

void TestPages::mends_show_ampersands() {
    SignInPage sign_in;
    QLabel* subtitle = nullptr;
    // The subtitle is looked up by a part of its text that has no ampersand, so the search works
    // whether the ampersand is written plainly or as an entity.
    for (QLabel* label : sign_in.findChildren<QLabel*>()) {
        if (label->text().contains(QLatin1String("File Sync"))) {
            subtitle = label;
        }
    }
    QVERIFY(subtitle != nullptr);
    QCOMPARE(subtitle->textFormat(), Qt::RichText);
    // Decodes the label's markup into the text a user reads. Comparing the raw string would test
    // how the ampersand is written instead of what is shown.
    QTextDocument document;
    document.setHtml(subtitle->text());
    QCOMPARE(document.toPlainText(), QStringLiteral("Clipboard & File Sync"));

    SignUpPage sign_up;
    // "&&" is Qt's escape for one visible "&" (no mnemonic).
    QCOMPARE(sign_up.btn_verify->text(), QStringLiteral("Verify && Create Account"));
    // A single "&" before a letter would make that letter an Alt shortcut; "&Create" gives Alt+C.
    // The doubled form yields an empty key sequence, so nothing is underlined and no shortcut is
    // claimed.
    QCOMPARE(QKeySequence::mnemonic(sign_up.btn_verify->text()), QKeySequence());
}

void TestPages::accessible_names() {
    SignUpPage sign_up;
    MainPage main;
    auto dialog = make_dialog();
    // The widgets are not shown here, so the names have to be in place after construction. A
    // screen reader announces them for fields and lists, which have no caption of their own.
    const QList<std::pair<QWidget*, QString>> expected = {
        {sign_up.t, "Verification code"},
        {sign_up.e, "Email address"},
        {main.current_clip_text, "Local"},
        {main.last_msg_text, "Cloud"},
        {main.list, "Your Devices"},
        {main.wh_members, "Members"},
        {main.btn_wormhole, "Wormhole"},
        {main.btn_settings, "Settings"},
        {dialog->sound_check, "Sound on file received"},
        {dialog->autostart_check, "Start Ostrelo when I log in"},
        {dialog->mode_buttons[0], "Automatic"},
        {dialog->mode_buttons[1], "LAN Only"},
        {dialog->mode_buttons[2], "Cloud Only"},
        {dialog->secrets_check, "Sync text marked secret by password managers"},
    };
    for (const auto& [widget, name] : expected) {
        QCOMPARE(widget->accessibleName(), name);
    }
    // A label's accessible name is its text; a set name would hide it.
    for (QWidget* root : std::initializer_list<QWidget*>{&sign_up, &main, dialog.get()}) {
        // Searching for QLabel also finds its subclasses, so a FittingLabel in one of these trees
        // is held to the same rule.
        for (const QLabel* label : root->findChildren<QLabel*>()) {
            QVERIFY2(label->accessibleName().isEmpty(), qPrintable(label->text()));
        }
    }
}

void TestPages::clipboard_panels_show_bounded_preview_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("last_line"); // empty: the whole text is shown
    QTest::newRow("short text whole") << QStringLiteral("one\ntwo") << QString();
    // The limit is inclusive: a text of exactly the preview length is shown whole and gets no
    // closing line.
    QTest::newRow("exactly the preview") << QString(CLIPBOARD_PREVIEW_CHARS, QLatin1Char('x')) << QString();
    // 2 × 1024 × 1024 is the 2,097,152 of the closing line. In plain ASCII one character is one
    // UTF-16 unit, so the shown count is the full 4,000.
    QTest::newRow("2 MiB ASCII on one line")
        << QString(2 * 1024 * 1024, QLatin1Char('a'))
        << QStringLiteral("[2,097,152 characters in all; the first 4,000 are shown here]");
    // Emoji are two UTF-16 units: the cut never splits one, and the count is of characters.
    QString emoji;
    // Even positions add an emoji of two UTF-16 units, odd ones a CJK character of one. That makes
    // 300,000 characters in 450,000 units, so a count of units would give a visibly different
    // total.
    for (int i = 0; i < 300000; ++i) {
        emoji += QString::fromUtf8(i % 2 ? "\xE6\xBC\xA2" : "\xF0\x9F\x98\x80");
    }
    // Each pair of characters takes 3 units, so 1,333 pairs fill 3,999 of the 4,000 units. The
    // next emoji needs 2 and only 1 is left, so the cut falls before it: 1,333 × 2 = 2,666
    // characters.
    QTest::newRow("CJK and emoji on one line")
        << emoji << QStringLiteral("[300,000 characters in all; the first 2,666 are shown here]");
}

// A panel holding one multi-megabyte line blocks the event loop for seconds to minutes; the panels get a
// bounded preview with a line telling the whole length, in milliseconds.
void TestPages::clipboard_panels_show_bounded_preview() {
    QFETCH(QString, text);
    QFETCH(QString, last_line);
    MainPage page;
    page.resize(500, 680);
    page.show();
    // The time is written to the log and not checked, so a slow machine does not fail the test.
    // The clock starts before the first setter and includes the event processing, where layout and
    // painting take place.
    QElapsedTimer clock;
    clock.start();
    page.show_local_clipboard(text);
    page.show_received_clipboard(text);
    QCoreApplication::processEvents(); // lay out and paint what was set
    qInfo("both panels set with %lld UTF-16 units in %lld ms", static_cast<long long>(text.size()),
          static_cast<long long>(clock.elapsed()));
    for (const QPlainTextEdit* panel : {page.current_clip_text, page.last_msg_text}) {
        const QString shown = panel->toPlainText();
        if (last_line.isEmpty()) {
            QCOMPARE(shown, text);
            continue;
        }
        // The extra 100 leave room for the ellipsis, the line break and the closing line, which is
        // 61 characters long in the ASCII row.
        QVERIFY(shown.size() < CLIPBOARD_PREVIEW_CHARS + 100);
        QVERIFY(!shown.contains(QChar(0xFFFD)));
        QCOMPARE(shown.section(QLatin1Char('\n'), -1), last_line);
        // The first line must be an unaltered beginning of the text. Its last character is the
        // ellipsis added by the preview and is taken off before the comparison.
        QVERIFY(text.startsWith(shown.section(QLatin1Char('\n'), 0, 0).chopped(1))); // less the "…"
        // No lone surrogate: UCS-4 would turn it into a replacement character.
        QVERIFY(!shown.toUcs4().contains(0xFFFDu));
    }
}

// The panel shows what was last sent, and the status line explains why a newer text was not. A
// later text that is shown as local clipboard both hides and empties the line, so no old reason
// can reappear with it.
void TestPages::clipboard_not_synced_line() {
    MainPage page;
    page.show();
    page.show_local_clipboard(QStringLiteral("sent before"));
    QVERIFY(!page.clip_status_label->isVisible());
    const QString reason = QStringLiteral("Not synced: the text is 6.2 MB; the limit is 3.1 MB");
    page.show_clipboard_not_synced(reason);
    QVERIFY(page.clip_status_label->isVisible());
    QCOMPARE(page.clip_status_label->text(), reason);
    QCOMPARE(page.current_clip_text->toPlainText(), QStringLiteral("sent before")); // nothing shown as sent
    page.show_local_clipboard(QStringLiteral("sent after"));
    QVERIFY(!page.clip_status_label->isVisible());
    QVERIFY(page.clip_status_label->text().isEmpty());
}

void TestPages::main_page_construction_and_connected_look() {
    MainPage page;
    page.show();
    auto* dot = page.findChild<QLabel*>(QStringLiteral("status_dot"));
    QVERIFY(dot != nullptr);
    // isHidden() reports that the widget itself was hidden. !isVisible() would also hold when just
    // a parent is not shown, and so would prove less.
    QVERIFY(page.news_label->isHidden());
    QVERIFY(page.progress_bar->isHidden());
    QVERIFY(page.wh_frame->isHidden());
    QVERIFY(page.wh_expiry_label->isHidden());
    QCOMPARE(page.list->count(), 0);
    QVERIFY(page.current_clip_text->toPlainText().isEmpty());
    QVERIFY(page.file_status_label->text().isEmpty());
    QCOMPARE(page.current_clip_text->placeholderText(), QStringLiteral("Your clipboard will appear here\u2026"));
    QCOMPARE(page.wh_frame->objectName(), QStringLiteral("wormhole_card"));

    // Collects the parts that depend on the connection state as texts, so that one comparison
    // covers the dot, its colour and tool tip, the line beside it and the button's caption.
    const auto look = [&] {
        return QStringList{dot->text(),
                           dot->styleSheet(),
                           dot->toolTip(),
                           page.sync_label->text(),
                           page.sync_label->styleSheet(),
                           page.btn_toggle->text()};
    };
    const QStringList construction = look();
    QCOMPARE(construction, (QStringList{"\u25CF", "color: #f38ba8; font-size: 16px;", "Not syncing", "Not connected",
                                        "color: #6c7086; font-size: 12px;", "Connect"}));
    page.set_connected(true);
    QCOMPARE(look(), (QStringList{"\u25CF", "color: #a6e3a1; font-size: 16px;", "Syncing", "Syncing",
                                  "color: #a6e3a1; font-size: 12px;", "Disconnect"}));
    page.set_connected(false);
    // Disconnecting must restore exactly the look the page was built with. Text added to one state
    // alone, or a style left over from the connected state, shows up here.
    QCOMPARE(look(), construction);

    // Recorded from here on, so the set_connected() calls above do not count. The button emits the
    // same signal in both states and the page does not change its look by itself; the test sets
    // the state between the clicks.
    SignalRecorder recorder(&page);
    QTest::mouseClick(page.btn_toggle, Qt::LeftButton);
    page.set_connected(true);
    QTest::mouseClick(page.btn_toggle, Qt::LeftButton);
    QTest::mouseClick(page.btn_settings, Qt::LeftButton);
    QCOMPARE(recorder.emitted(), (QStringList{"toggle_conn", "toggle_conn", "settings_requested"}));

    page.set_file_status(QStringLiteral("Sending report.pdf"));
    QCOMPARE(page.file_status_label->text(), QStringLiteral("Sending report.pdf"));
    page.set_file_status(QString());
    QVERIFY(page.file_status_label->text().isEmpty());
}

// The bar's text sits over the filled and the empty part at once: it must read over both (4.5:1).
void TestPages::progress_text_reads_over_both_parts() {
    QMainWindow window;
    window.setStyleSheet(APP_STYLESHEET);
    // Real application sheet and window, since the bar's colours come from the sheet. A bare
    // MainPage would be painted in the platform's default colours.
    auto* page = new MainPage;
    window.setCentralWidget(page);
    window.resize(500, 680);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    page->set_progress(true, 50, QStringLiteral("Sending\u2026 50%"));
    QApplication::processEvents();
    const QImage shot = page->progress_bar->grab().toImage();
    // Relative luminance as WCAG defines it: every colour channel is made linear and then
    // weighted, green most. The result lies between 0 for black and 1 for white.
    const auto luminance = [](const QColor& c) {
        const auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
        return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
    };
    // The WCAG contrast ratio, with the lighter colour on top, so the order of the arguments does
    // not matter. It runs from 1 for equal colours to 1.05 / 0.05 = 21 for black on white.
    const auto contrast = [&](const QColor& a, const QColor& b) {
        const double la = luminance(a);
        const double lb = luminance(b);
        return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
    };
    const QColor text = QColor::fromString(QLatin1String(TEXT_COLOR));
    const int middle = shot.height() / 2;
    // With the bar at 50, a point at a tenth of the width lies in the filled half and one at nine
    // tenths in the empty half. Both are read at mid-height, away from the border.
    const QColor filled = shot.pixelColor(shot.width() / 10, middle);
    const QColor empty = shot.pixelColor(shot.width() * 9 / 10, middle);
    // Makes sure that two different parts were sampled. If the bar were painted in one colour, the
    // two contrast checks below would test the same thing twice.
    QVERIFY2(filled != empty, qPrintable(filled.name()));
    QVERIFY2(contrast(text, filled) >= 4.5, qPrintable(filled.name()));
    QVERIFY2(contrast(text, empty) >= 4.5, qPrintable(empty.name()));
}

void TestPages::progress_keeps_format_while_hidden() {
    MainPage page;
    page.show();
    page.set_progress(true, 10, QStringLiteral("Sending\u2026 10%"));
    QVERIFY(page.progress_bar->isVisible());
    QCOMPARE(page.progress_bar->text(), QStringLiteral("Sending\u2026 10%"));
    // A call that hides the bar must ignore its value and text: 99 and "ignored" leave the bar at
    // 10 with the earlier text.
    page.set_progress(false, 99, QStringLiteral("ignored"));
    QVERIFY(page.progress_bar->isHidden());
    QCOMPARE(page.progress_bar->value(), 10);
    // Without a text argument the bar takes the new value and keeps its last format. It therefore
    // stands at 40 while still reading "10%", so a caller that wants matching text has to pass it.
    page.set_progress(true, 40);
    QVERIFY(page.progress_bar->isVisible());
    QCOMPARE(page.progress_bar->value(), 40);
    QCOMPARE(page.progress_bar->format(), QStringLiteral("Sending\u2026 10%"));
}

// An expected argument list holds the joined paths first and the id of the target second. It stays
// empty where the drop is refused, since no signal is then looked at.
void TestPages::drops_on_device_list_data() {
    QTest::addColumn<QList<QUrl>>("urls"); // empty: text only
    QTest::addColumn<QString>("target");   // "own", "other", "blank" (no id), "space"
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<QStringList>("args");

    const QList<QUrl> three = {QUrl::fromLocalFile("/tmp/a b.txt"), QUrl::fromLocalFile("/tmp/dir"),
                               QUrl::fromLocalFile("/tmp/c.bin")};
    QTest::newRow("text without URLs") << QList<QUrl>{} << "other" << false << QStringList{};
    QTest::newRow("three files in order")
        << three << "other" << true << QStringList{"/tmp/a b.txt|/tmp/dir|/tmp/c.bin", "dev-other"};
    QTest::newRow("own device") << QList<QUrl>{QUrl::fromLocalFile("/tmp/x")} << "own" << true
                                << QStringList{"/tmp/x", "dev-own"};
    // toLocalFile() returns an empty string for a web address. The entry keeps its place in the
    // list, so the joined paths begin with "|"; whoever receives the signal has to expect empty
    // paths.
    QTest::newRow("non-local URL gives an empty path")
        << QList<QUrl>{QUrl("https://example.com/f"), QUrl::fromLocalFile("/tmp/y")} << "other" << true
        << QStringList{"|/tmp/y", "dev-other"};
    QTest::newRow("between icons") << three << "space" << false << QStringList{};
    QTest::newRow("item without id") << three << "blank" << false << QStringList{};
}

void TestPages::drops_on_device_list() {
    QFETCH(QList<QUrl>, urls);
    QFETCH(QString, target);
    QFETCH(bool, accepted);
    QFETCH(QStringList, args);

    MainPage page;
    page.set_device_id_fn([] { return QStringLiteral("dev-own"); });
    page.resize(500, 680);
    page.show();
    QVERIFY(QTest::qWaitForWindowExposed(&page));
    QMap<QString, QListWidgetItem*> items = {{"own", add_device(page.list, "This one", "dev-own")},
                                             {"other", add_device(page.list, "Desk", "dev-other")},
                                             {"blank", add_device(page.list, "Odd", "")}};
    QWidget* viewport = page.list->viewport();
    // The blank spot is six pixels inside the lower right corner of the viewport; the other
    // targets use the centre of the item's rectangle. The check that follows confirms that no item
    // lies under the blank spot.
    const QPoint pos = target == QLatin1String("space") ? QPoint(viewport->width() - 6, viewport->height() - 6)
                                                        : page.list->visualItemRect(items.value(target)).center();
    QVERIFY(target != QLatin1String("space") || page.list->itemAt(pos) == nullptr);

    // The drag events hold a pointer to this object and do not copy it, so it has to live until
    // the last event has been delivered.
    QMimeData mime;
    if (urls.isEmpty()) {
        mime.setText(QStringLiteral("just text"));
    } else {
        mime.setUrls(urls);
    }
    QSignalSpy dropped(&page, &MainPage::files_dropped);

    // Drag events for an item view go to its viewport, and positions are in viewport coordinates.
    // Enter and move are accepted for any URLs wherever they point; the drop alone decides by the
    // item below it.
    QDragEnterEvent enter(pos, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(viewport, &enter);
    QCOMPARE(enter.isAccepted(), !urls.isEmpty());
    QDragMoveEvent move(pos, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(viewport, &move);
    QCOMPARE(move.isAccepted(), !urls.isEmpty());
    QDropEvent drop(QPointF(pos), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(viewport, &drop);
    QCOMPARE(drop.isAccepted(), accepted);

    QCOMPARE(dropped.count(), accepted ? 1 : 0);
    if (accepted) {
        QCOMPARE(dropped.first().at(0).toStringList().join(QLatin1Char('|')), args.at(0));
        QCOMPARE(dropped.first().at(1).toString(), args.at(1));
    }
    // The view's standard handling of a drop could insert or move entries. The count stays at 3
    // because the page turns the drop into a signal.
    QCOMPARE(page.list->count(), 3); // nothing rearranged or added
}

void TestPages::device_menu_data() {
    QTest::addColumn<QString>("own_id"); // "-": no callable given
    QTest::addColumn<QString>("target");
    QTest::addColumn<QStringList>("entries");

    // "Send File" is missing when the clicked device is this one. An own id that is empty or not
    // supplied matches no device, so the full menu appears even on "dev-own".
    const QStringList all = {"Copy Device ID", "Rename Device", "Send File \u2192", "-", "Remove Device"};
    const QStringList own = {"Copy Device ID", "Rename Device", "-", "Remove Device"};
    QTest::newRow("own device") << "dev-own"
                                << "dev-own" << own;
    QTest::newRow("other device") << "dev-own"
                                  << "dev-other" << all;
    QTest::newRow("window without device id") << ""
                                              << "dev-own" << all;
    QTest::newRow("no callable") << "-"
                                 << "dev-own" << all;
}

void TestPages::device_menu() {
    QFETCH(QString, own_id);
    QFETCH(QString, target);
    QFETCH(QStringList, entries);

    MainPage page;
    if (own_id != QLatin1String("-")) {
        page.set_device_id_fn([own_id] { return own_id; });
    }
    page.resize(500, 680);
    page.show();
    QListWidgetItem* own_item = add_device(page.list, "This one", "dev-own");
    QListWidgetItem* other_item = add_device(page.list, "Desk", "dev-other");
    QListWidgetItem* item = target == QLatin1String("dev-own") ? own_item : other_item;

    // The caller owns the returned menu, although the page is its parent. The unique_ptr is
    // declared after the page and is destroyed first, so the page no longer finds a child to
    // delete.
    std::unique_ptr<QMenu> menu(page.device_menu_at(page.list->visualItemRect(item).center()));
    QVERIFY(menu != nullptr);
    QCOMPARE(menu->parent(), &page);
    QCOMPARE(action_texts(menu.get()), entries);

    // Each entry acts on the id read when the menu was built, even if the list changed meanwhile.
    page.list->clear();
    SignalRecorder recorder(&page);
    action_named(menu.get(), "Copy Device ID")->trigger();
    QCOMPARE(QGuiApplication::clipboard()->text(), target);
    action_named(menu.get(), "Rename Device")->trigger();
    action_named(menu.get(), "Remove Device")->trigger();
    if (QAction* send = action_named(menu.get(), "Send File \u2192")) {
        send->trigger();
    }
    // Own device: rename and remove, two signals. Other device: send_file as well, three. The
    // comparison covers the number of emissions and the id each one carries, not their order.
    QStringList expected = {"rename_device", "remove_device"};
    if (entries.contains("Send File \u2192")) {
        expected.insert(1, "send_file");
    }
    QCOMPARE(recorder.emitted().size(), expected.size());
    for (const QString& name : expected) {
        QCOMPARE(recorder.args(name), QStringList{target});
    }

    // Empty space: no menu.
    add_device(page.list, "Desk", "dev-other");
    // The list gets an item again just before, so a null result here comes from the position and
    // not from an empty list.
    QVERIFY(page.device_menu_at(QPoint(page.list->viewport()->width() - 4, page.list->viewport()->height() - 4)) ==
            nullptr);
}

void TestPages::device_menu_runs_from_right_click() {
    MainPage page;
    page.resize(500, 680);
    page.show();
    QVERIFY(QTest::qWaitForWindowExposed(&page));
    QListWidgetItem* item = add_device(page.list, "Desk", "dev-other");
    const QPoint pos = page.list->visualItemRect(item).center();

    // The menu runs modally: read it from a timer, then choose "Send File →".
    QStringList shown;
    // The timer is started before the menu opens, because opening it blocks until it closes; the
    // callback then runs inside the menu's own event loop. If no menu is open by then, `shown`
    // stays empty and the size check fails.
    QTimer::singleShot(50, &page, [&shown] {
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        if (menu != nullptr) {
            shown = action_texts(menu);
            action_named(menu, "Send File \u2192")->trigger();
            // trigger() runs the action without closing the popup. Without this call the menu
            // would stay open and the emission below would not return.
            menu->close();
        }
    });
    QSignalSpy send(&page, &MainPage::send_file);
    // Emits the list's own signal instead of synthesising a mouse event, so the test does not
    // depend on how a platform turns a right click into a menu request.
    Q_EMIT page.list->customContextMenuRequested(pos);
    QCOMPARE(shown.size(), 5);
    QCOMPARE(send.count(), 1);
    QCOMPARE(send.first().at(0).toString(), QStringLiteral("dev-other"));
    QVERIFY(page.findChildren<QMenu*>(QString(), Qt::FindDirectChildrenOnly).isEmpty()); // menu deleted
}

void TestPages::wormhole_controls() {
    MainPage page;
    page.set_device_id_fn([] { return QStringLiteral("dev-own"); });
    page.resize(500, 680);
    page.show();
    QVERIFY(QTest::qWaitForWindowExposed(&page));
    // The page scrolls below its header; a wormhole that becomes active scrolls into view.
    const QScrollBar* bar = page.findChild<QScrollArea*>(QStringLiteral("main_scroll"))->verticalScrollBar();
    QCOMPARE(bar->value(), 0);
    page.wh_frame->show();
    // Scrolling happens after the layout has grown, so the condition is polled. Requiring
    // maximum() > 0 rules out the empty case in which both values are still 0.
    QTRY_VERIFY(bar->maximum() > 0 && bar->value() == bar->maximum());
    SignalRecorder recorder(&page);

    QMenu* menu = page.btn_wormhole->menu();
    QVERIFY(menu != nullptr);
    QCOMPARE(action_texts(menu), (QStringList{"Create Wormhole", "Join Wormhole\u2026"}));
    QCOMPARE(page.btn_wormhole->toolTip(), QStringLiteral("Wormhole"));
    menu->actions().at(0)->trigger();
    menu->actions().at(1)->trigger();
    QTest::mouseClick(page.share_btn, Qt::LeftButton);
    QTest::mouseClick(page.btn_leave, Qt::LeftButton);
    QCOMPARE(recorder.emitted(), (QStringList{"create_wormhole_requested", "join_wormhole_requested",
                                              "share_wormhole_requested", "leave_wormhole_requested"}));

    auto* own = new QListWidgetItem(QStringLiteral("@ana  \u2014  dev-own\u2026 (you)"), page.wh_members);
    own->setData(Qt::UserRole, QStringLiteral("dev-own"));
    auto* other = new QListWidgetItem(QStringLiteral("@bob  \u2014  dev-bob\u2026"), page.wh_members);
    other->setData(Qt::UserRole, QStringLiteral("dev-bob"));

    // The own entry opens no menu; another member's offers only "Send File →".
    QVERIFY(page.member_menu_at(page.wh_members->visualItemRect(own).center()) == nullptr);
    std::unique_ptr<QMenu> other_menu(page.member_menu_at(page.wh_members->visualItemRect(other).center()));
    QVERIFY(other_menu != nullptr);
    QCOMPARE(action_texts(other_menu.get()), QStringList{"Send File \u2192"});
    action_named(other_menu.get(), "Send File \u2192")->trigger();
    QCOMPARE(recorder.args("send_file_to_member"), QStringList{"dev-bob"});
    QVERIFY(page.member_menu_at(QPoint(page.wh_members->viewport()->width() - 4,
                                       page.wh_members->viewport()->height() - 4)) == nullptr);
}

void TestPages::settings_rows_show_values_data() {
    QTest::addColumn<QString>("device_id");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("shown_id");
    QTest::addColumn<QString>("shown_name");
    QTest::newRow("long id") << "abcdefgh12"
                             << "Laptop"
                             << "\u00B7\u00B7\u00B7cdefgh12"
                             << "Laptop";
    // Eight characters already get the dots, though nothing was cut off; three characters appear
    // bare. An empty id or name is shown as a dash.
    QTest::newRow("eight characters") << "abcdefgh"
                                      << ""
                                      << "\u00B7\u00B7\u00B7abcdefgh"
                                      << "\u2014";
    QTest::newRow("short id") << "abc"
                              << "Desk"
                              << "abc"
                              << "Desk";
    QTest::newRow("no id") << ""
                           << ""
                           << "\u2014"
                           << "\u2014";
}

void TestPages::settings_rows_show_values() {
    QFETCH(QString, device_id);
    QFETCH(QString, name);
    QFETCH(QString, shown_id);
    QFETCH(QString, shown_name);

    _cfg->set_transfer_mode(QStringLiteral("lan only"));
    _cfg->set_notif_sound(false);
    // Taken after the two settings above were stored, so the file exists and the later comparison
    // covers its whole content byte by byte.
    const QByteArray before = read_file(CONFIG_FILE());
    {
        auto dialog = make_dialog(device_id, name);
        SignalRecorder recorder(dialog.get());
        QCOMPARE(dialog->windowTitle(), QStringLiteral("Settings"));
        QVERIFY(dialog->isModal());
        QCOMPARE(dialog->device_id_value->text(), shown_id);
        QCOMPARE(dialog->device_name_value->text(), shown_name);
        QCOMPARE(dialog->email_value->text(), QStringLiteral("ana@example.com"));
        QCOMPARE(dialog->download_dir_value->text(), _home->path() + "/Downloads");
        QCOMPARE(dialog->website_value->text(), QStringLiteral("ostrelo.app"));
        QVERIFY(!dialog->sound_check->isChecked());
        QVERIFY(dialog->mode_buttons[1]->isChecked());
        QVERIFY(!dialog->mode_buttons[0]->isChecked() && !dialog->mode_buttons[2]->isChecked());

        // "Copy" puts the full id on the clipboard, or does nothing without one.
        QGuiApplication::clipboard()->setText(QStringLiteral("before"));
        dialog->btn_copy->click();
        // The clipboard holds "before" when Copy is clicked. Without an id it must still hold
        // that, so the button does not wipe what the user had copied.
        QCOMPARE(QGuiApplication::clipboard()->text(), device_id.isEmpty() ? QStringLiteral("before") : device_id);

        dialog->show();
        QVERIFY(QTest::qWaitForWindowExposed(dialog.get()));
        dialog->close();
        // Closing emits QDialog's inherited signals, which the recorder does not watch. An empty
        // list means that no signal of the dialog's own was sent.
        QVERIFY(recorder.emitted().isEmpty());
    }
    // Opening and closing changes no setting.
    QCOMPARE(read_file(CONFIG_FILE()), before);

    // A stored mode outside the three checks none of them.
    _cfg->set_transfer_mode(QStringLiteral("bogus"));
    auto dialog = make_dialog(device_id, name);
    for (const QRadioButton* radio : dialog->mode_buttons) {
        QVERIFY(!radio->isChecked());
    }
}

void TestPages::settings_store_each_change() {
    auto dialog = make_dialog();
    dialog->show();
    SignalRecorder recorder(dialog.get());
    // Reads the JSON file directly instead of asking the configuration object, so a change that
    // was made in memory alone and not written would be noticed.
    const auto stored = [] {
        return QJsonDocument::fromJson(read_file(CONFIG_FILE())).object().value("settings").toObject();
    };

    // Clicking the mode already selected stores and emits nothing.
    QVERIFY(dialog->mode_buttons[0]->isChecked());
    QTest::mouseClick(dialog->mode_buttons[0], Qt::LeftButton);
    QVERIFY(recorder.emitted().isEmpty());

    QTest::mouseClick(dialog->mode_buttons[2], Qt::LeftButton);
    QCOMPARE(stored().value("transfer_mode").toString(), QStringLiteral("cloud only"));
    QCOMPARE(recorder.emitted(), QStringList{"transfer_mode_changed"});
    QCOMPARE(recorder.args("transfer_mode_changed"), QStringList{"cloud only"});

    QTest::mouseClick(dialog->sound_check, Qt::LeftButton);
    QCOMPARE(stored().value("notif_sound"), QJsonValue(false));
    QCOMPARE(recorder.args("notif_sound_changed"), QStringList{"false"});
    QCOMPARE(recorder.emitted(), (QStringList{"transfer_mode_changed", "notif_sound_changed"}));
    QCOMPARE(_cfg->get_notif_sound(), false);

    // Secret text is kept off by default; the box stores the setting, which the monitor reads itself.
    QVERIFY(!dialog->secrets_check->isChecked());
    QTest::mouseClick(dialog->secrets_check, Qt::LeftButton);
    QCOMPARE(stored().value("sync_secrets"), QJsonValue(true));
    // Reads through a second, independent configuration object, as a reader outside the dialog
    // would.
    QCOMPARE(ConfigManager::read_only().get_sync_secrets(), true);
    // Still the two earlier signals: ticking this box stores the value and announces nothing. A
    // listener waiting for a signal would miss the change.
    QCOMPARE(recorder.emitted().size(), 2);
}

void TestPages::settings_change_folder() {
    auto dialog = make_dialog();
    QSignalSpy changed(dialog.get(), &SettingsDialog::download_dir_changed);
    const QString chosen = _home->path() + "/Incoming";
    QVERIFY(QDir().mkpath(chosen));
    // The current download folder has to exist for the chooser to start in it; QFileDialog opens
    // elsewhere when the directory is missing, and the check of `start` would fail.
    QVERIFY(QDir().mkpath(_cfg->get_download_dir()));

    // Cancelled: nothing stored.
    on_next_modal<QFileDialog>([](QFileDialog* chooser) { chooser->reject(); });
    dialog->btn_change_dir->click();
    QCOMPARE(changed.count(), 0);

    QString title;
    QString start;
    on_next_modal<QFileDialog>([&](QFileDialog* chooser) {
        title = chooser->windowTitle();
        start = chooser->directory().absolutePath();
        QVERIFY(pick_in_file_dialog(chooser, {chosen}));
    });
    dialog->btn_change_dir->click();
    QCOMPARE(title, QStringLiteral("Select Download Folder"));
    QCOMPARE(start, _home->path() + "/Downloads");
    QCOMPARE(changed.count(), 1);
    QCOMPARE(changed.first().at(0).toString(), chosen);
    QCOMPARE(_cfg->get_download_dir(), chosen);
    // A newly built manager has no memory of the change and must load it from the configuration
    // file.
    QCOMPARE(ConfigManager(make_memory_store()).get_download_dir(), chosen); // in the file too
    QCOMPARE(dialog->download_dir_value->text(), chosen);
}

// A watcher that answers a modal dialog never leaves the test blocked in it: a dialog that its answer
// left open, or one other than the dialog awaited, is closed when the watch gives up.
void TestPages::modal_watch_never_blocks_data() {
    QTest::addColumn<bool>("awaited");
    QTest::newRow("answer leaves it open") << true;
    QTest::newRow("another dialog comes") << false;
}

void TestPages::modal_watch_never_blocks() {
    QFETCH(bool, awaited);
    int answered = 0;
    if (awaited) {
        on_next_modal<QInputDialog>([&answered](QInputDialog*) { ++answered; }, 200);
    } else {
        on_next_modal<QFileDialog>([&answered](QFileDialog*) { ++answered; }, 200);
    }
    // Has to be registered before the dialog opens. Qt Test also fails the test if the announced
    // message does not arrive, so this line proves that the watch itself closed the prompt.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Closing the modal widget 'Prompt'")));
    QInputDialog prompt;
    prompt.setWindowTitle(QStringLiteral("Prompt"));
    // exec() returns at all because the watch gives up and closes the prompt, which counts as a
    // rejection. The handler ran once if the dialog was of the awaited type and otherwise not at
    // all.
    QCOMPARE(prompt.exec(), int(QDialog::Rejected));
    QCOMPARE(answered, awaited ? 1 : 0);
}

void TestPages::settings_rename() {
    _cfg->save_ssl_creds(credentials_answer());
    auto dialog = make_dialog(QStringLiteral("dev-0123456789"), QStringLiteral("Laptop"));
    QSignalSpy done(dialog.get(), &SettingsDialog::rename_done);

    // Cancelled or blank: no request.
    answer_next_prompt(QStringLiteral("Whatever"), false);
    dialog->btn_rename->click();
    // Accepted, but nothing is left after trimming. It counts as no name, so the request list is
    // still empty after both attempts.
    answer_next_prompt(QStringLiteral("   "), true);
    dialog->btn_rename->click();
    QCOMPARE(_server->requests().size(), 0);

    // The unchanged name is still sent.
    QString prefilled;
    answer_next_prompt(QStringLiteral(" Laptop "), true, &prefilled);
    dialog->btn_rename->click();
    QCOMPARE(prefilled, QStringLiteral("Laptop"));
    QCOMPARE(done.count(), 1);
    QCOMPARE(_server->requests().size(), 1);
    const QJsonObject body = QJsonDocument::fromJson(_server->requests().at(0).body).object();
    QCOMPARE(_server->requests().at(0).path, QByteArray("/set_device_alias"));
    // " Laptop " was typed and "Laptop" is sent, so trimming precedes the request. The body
    // carries the stored password and the full device id, not the shortened id the dialog
    // displays.
    QCOMPARE(body.value("alias").toString(), QStringLiteral("Laptop"));
    QCOMPARE(body.value("password").toString(), QStringLiteral("mqtt-pw"));
    QCOMPARE(body.value("device_id").toString(), QStringLiteral("dev-0123456789"));

    answer_next_prompt(QStringLiteral("Work Laptop"), true);
    dialog->btn_rename->click();
    QCOMPARE(done.count(), 2);
    QCOMPARE(dialog->device_name_value->text(), QStringLiteral("Work Laptop"));

    // A refused rename: warning box, old name kept for the next prompt.
    _server->answer_json(R"({"error": "no"})", 500, "Internal Server Error");
    SeenBox box;
    answer_next_prompt(QStringLiteral("Broken"), true);
    // Both watches must be armed before the click, because the click does not return until the
    // prompt and the warning box have been dealt with. Each one waits for its own dialog type.
    close_next_box(box);
    dialog->btn_rename->click();
    QCOMPARE(box.count, 1);
    QCOMPARE(box.title, QStringLiteral("Rename Failed"));
    QVERIFY2(box.text.contains(QLatin1String("500")), qPrintable(box.text));
    QCOMPARE(done.count(), 2);
    QCOMPARE(dialog->device_name_value->text(), QStringLiteral("Work Laptop"));
    // Opens the prompt once more merely to read its pre-filled text, then cancels. "Work Laptop"
    // shows that the refused name "Broken" was not kept.
    answer_next_prompt(QString(), false, &prefilled);
    dialog->btn_rename->click();
    QCOMPARE(prefilled, QStringLiteral("Work Laptop"));

    // Without MQTT credentials: no request, the reason in the box.
    _cfg->clear_all();
    // Remembers the number of requests so far, since the server's list still contains the earlier
    // renames. An unchanged count proves that the dialog stopped before contacting the service.
    const qsizetype requests = _server->requests().size();
    answer_next_prompt(QStringLiteral("Again"), true);
    close_next_box(box);
    dialog->btn_rename->click();
    QCOMPARE(box.count, 2);
    QCOMPARE(box.text, QStringLiteral("MQTT credentials missing; please sign in again"));
    QCOMPARE(_server->requests().size(), requests);
}

void TestPages::settings_autostart_data() {
    QTest::addColumn<QString>("config_home"); // "" unset, "custom" a folder of its own, "file" not a folder
    QTest::addColumn<bool>("local_service");  // started with OSTRELO_API_BASE_URL and OSTRELO_CA_FILE
    QTest::newRow("default ~/.config") << QString() << false;
    QTest::newRow("XDG_CONFIG_HOME") << QStringLiteral("custom") << false;
    QTest::newRow("unwritable") << QStringLiteral("file") << false;
    QTest::newRow("started for a local service") << QString() << true;
}

void TestPages::settings_autostart() {
    QFETCH(QString, config_home);
    QFETCH(bool, local_service);
    // Puts each variable back when the test function ends, early returns from failed checks
    // included. `name` must stay the first member: the initialisers of the other two read it, and
    // members are initialised in declaration order.
    struct Restore {
        const char* name;
        QByteArray value = qgetenv(name);
        // Distinguishes an unset variable from one set to an empty value; qgetenv() returns an
        // empty array for both.
        bool set = qEnvironmentVariableIsSet(name);
        ~Restore() { set ? qputenv(name, value) : qunsetenv(name); }
    } restore_config{"XDG_CONFIG_HOME"}, restore_api{"OSTRELO_API_BASE_URL"}, restore_ca{"OSTRELO_CA_FILE"};
    QString exec = QCoreApplication::applicationFilePath();
    if (local_service) {
        // The CA file named relative to the folder the program was started in, with a blank in its name.
        qputenv("OSTRELO_API_BASE_URL", "https://127.0.0.1:4443");
        qputenv("OSTRELO_CA_FILE", "service data/ca.pem");
        // The entry must start the program with the same service settings. "service data/ca.pem"
        // becomes absolute from the current folder, as a login session starts elsewhere, and the
        // quotes hold the blank together. arg() with two values replaces both in one pass, so a
        // "%" in the path is left alone.
        exec = QStringLiteral(
                   "env \"OSTRELO_API_BASE_URL=https://127.0.0.1:4443\" \"OSTRELO_CA_FILE=%1/service data/ca.pem\" %2")
                   .arg(QDir::currentPath(), exec);
    } else {
        qunsetenv("OSTRELO_API_BASE_URL");
        qunsetenv("OSTRELO_CA_FILE");
    }
    QString expected = _home->path() + "/.config/autostart/app.ostrelo.Ostrelo.desktop";
    if (config_home.isEmpty()) {
        qunsetenv("XDG_CONFIG_HOME");
    } else {
        const QString dir = _home->path() + "/" + config_home;
        // A plain file stands where the folder should be, so creating "autostart" below it fails.
        // Unlike withdrawn write permission, this also works when the tests run as root.
        if (config_home == QLatin1String("file")) {
            QFile blocker(dir);
            QVERIFY(blocker.open(QIODevice::WriteOnly));
        }
        qputenv("XDG_CONFIG_HOME", dir.toUtf8());
        expected = dir + "/autostart/app.ostrelo.Ostrelo.desktop";
    }
    QCOMPARE(autostart_file(), expected);

    auto dialog = make_dialog();
    dialog->show();
    QVERIFY(!dialog->autostart_check->isChecked()); // off by default

    if (config_home == QLatin1String("file")) {
        SeenBox box;
        close_next_box(box);
        QTest::mouseClick(dialog->autostart_check, Qt::LeftButton);
        QCOMPARE(box.count, 1);
        QCOMPARE(box.title, QStringLiteral("Error"));
        QVERIFY2(box.text.contains(QLatin1String("autostart")), qPrintable(box.text));
        // The click had ticked the box; after the failure it has to be cleared again, so that it
        // shows what is true on disk.
        QVERIFY(!dialog->autostart_check->isChecked());
        QVERIFY(!QFile::exists(expected));
        return;
    }

    QTest::mouseClick(dialog->autostart_check, Qt::LeftButton);
    QVERIFY(dialog->autostart_check->isChecked());
    const QString entry = QString::fromUtf8(read_file(expected));
    QVERIFY2(entry.startsWith(QLatin1String("[Desktop Entry]\n")), qPrintable(entry));
    // The line breaks on both sides require the Exec line to match as a whole; extra arguments or
    // a changed prefix would not pass.
    QVERIFY2(entry.contains(QLatin1String("\nExec=") + exec + "\n"), qPrintable(entry));
    // Needs an external program, and its absence is a failure here, not a skip.
    const QString validator = QStandardPaths::findExecutable(QStringLiteral("desktop-file-validate"));
    QVERIFY2(!validator.isEmpty(), "desktop-file-validate is missing (scripts/install-deps)");
    QProcess validate;
    validate.start(validator, {expected});
    QVERIFY(validate.waitForFinished(30000));
    // A zero exit code is not enough: output on stdout also fails the test, so remarks of the
    // validator count as well.
    QVERIFY2(validate.exitCode() == 0 && validate.readAllStandardOutput().trimmed().isEmpty(), qPrintable(entry));

    // A new dialog reads the state from the entry; unchecking removes it.
    auto reopened = make_dialog();
    QVERIFY(reopened->autostart_check->isChecked());
    reopened->show();
    QTest::mouseClick(reopened->autostart_check, Qt::LeftButton);
    QVERIFY(!QFile::exists(expected));
    QVERIFY(!autostart_enabled());
}

void TestPages::settings_failing_store_shows_error_data() {
    QTest::addColumn<QString>("control");
    QTest::newRow("sound") << "sound";
    QTest::newRow("mode") << "mode";
    QTest::newRow("folder") << "folder";
    QTest::newRow("sync secrets") << "secrets";
    QTest::newRow("credential store") << "rename";
}

// The configuration folder vanishes under the dialog (or the credential store is gone): the reason shows
// in a box, the control shows the stored value again, nothing is announced, and the dialog keeps working.
void TestPages::settings_failing_store_shows_error() {
    QFETCH(QString, control);
    if (control == QLatin1String("rename")) {
        auto store = std::make_shared<ostrelo::testing::SwitchableStore>();
        // The configuration is replaced before the dialog is built, because the dialog keeps the
        // raw pointer it is given. The credentials are saved while the store still works, and only
        // then does `gone` switch it off.
        _cfg = std::make_unique<ConfigManager>(store);
        _cfg->save_ssl_creds(credentials_answer());
        store->gone = true;
    }
    auto dialog = make_dialog();
    dialog->show();
    SignalRecorder recorder(dialog.get());
    const QString chosen = _home->path() + "/Elsewhere";
    QVERIFY(QDir().mkpath(chosen));

    // Performs one user action for the row's control and is run twice, once against the broken
    // folder and once after its return. The folder and rename branches arm a fresh watch for their
    // own dialog each time.
    const auto act = [&] {
        if (control == QLatin1String("sound")) {
            dialog->sound_check->click();
        } else if (control == QLatin1String("mode")) {
            dialog->mode_buttons[1]->click();
        } else if (control == QLatin1String("secrets")) {
            dialog->secrets_check->click();
        } else if (control == QLatin1String("folder")) {
            on_next_modal<QFileDialog>([&](QFileDialog* chooser) { QVERIFY(pick_in_file_dialog(chooser, {chosen})); });
            dialog->btn_change_dir->click();
        } else {
            answer_next_prompt(QStringLiteral("New name"), true);
            dialog->btn_rename->click();
        }
    };

    const QString config_dir = CONFIG_DIR();
    if (control != QLatin1String("rename")) {
        QVERIFY(QDir(config_dir).removeRecursively());
    }
    SeenBox box;
    // Armed before act(), which for some rows adds a watch for a file dialog or a prompt. The two
    // do not compete, as they wait for different dialog types.
    close_next_box(box);
    act();
    QCOMPARE(box.count, 1);
    if (control == QLatin1String("rename")) {
        QCOMPARE(box.title, QStringLiteral("Rename Failed"));
        QVERIFY2(box.text.contains(QLatin1String("No credential store is available")), qPrintable(box.text));
        QCOMPARE(_server->requests().size(), 0);
        QCOMPARE(dialog->device_name_value->text(), QStringLiteral("Laptop"));
    } else {
        QCOMPARE(box.title, QStringLiteral("Error"));
        QVERIFY2(box.text.contains(QLatin1String("Could not write")), qPrintable(box.text));
        // The controls show what the store holds.
        QCOMPARE(dialog->sound_check->isChecked(), true);
        QCOMPARE(dialog->secrets_check->isChecked(), false);
        QCOMPARE(_cfg->get_sync_secrets(), false);
        QVERIFY(dialog->mode_buttons[0]->isChecked());
        QVERIFY(!dialog->mode_buttons[1]->isChecked());
        QCOMPARE(dialog->download_dir_value->text(), _home->path() + "/Downloads");
        QCOMPARE(_cfg->get_transfer_mode(), QStringLiteral("automatic"));
        QCOMPARE(_cfg->get_notif_sound(), true);
        QCOMPARE(_cfg->get_download_dir(), _home->path() + "/Downloads");
    }
    QVERIFY(recorder.emitted().isEmpty());
    QVERIFY(dialog->isVisible());

    if (control == QLatin1String("rename")) {
        return;
    }
    // The folder is back: the same action now stores and announces.
    QVERIFY(QDir().mkpath(config_dir));
    // No box is expected this time. The watch is there to count one if it came: the count stays at
    // 1 from the first attempt.
    close_next_box(box);
    act();
    QCOMPARE(box.count, 1);
    QCOMPARE(recorder.emitted().size(), control == QLatin1String("secrets") ? 0 : 1); // that one announces nothing
    QVERIFY(QFile::exists(CONFIG_FILE()));
}

void TestPages::settings_sign_out_copy_and_website() {
    auto dialog = make_dialog();
    UrlSink sink;
    // Diverts https addresses to the sink, so no browser is started. The handler is removed again
    // right after the click, before the sink goes out of scope.
    QDesktopServices::setUrlHandler(QStringLiteral("https"), &sink, "open");
    dialog->btn_open_website->click();
    QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    QCOMPARE(sink.urls, QStringList{"https://ostrelo.app"});

    // exec() blocks, so the click is queued beforehand and runs as soon as the dialog's event loop
    // starts.
    QTimer::singleShot(0, dialog.get(), [&] { dialog->btn_sign_out->click(); });
    QCOMPARE(dialog->exec(), int(QDialog::Rejected));
    // Signing out ends the dialog with Rejected, the same result as Close. A caller has to read
    // this flag to tell the two apart.
    QVERIFY(dialog->sign_out_requested);
    QVERIFY(!dialog->isVisible());
}

void TestPages::settings_fit_their_width_and_close_data() {
    QTest::addColumn<int>("width");
    QTest::addColumn<QString>("long_text"); // e-mail, device name and folder name, empty for ordinary ones
    QTest::addColumn<QString>("close_by");
    QTest::newRow("initial size, Close") << 460 << QString() << "click";
    QTest::newRow("narrowest, long texts, Return") << 440 << QString(90, QLatin1Char('x')) << "return";
    QTest::newRow("wider, long texts, Close") << 700 << QString(120, QLatin1Char('y')) << "click";
}

// Under the window's style sheet and at any width from the narrowest, the settings need no horizontal scroll
// bar and cut nothing at the right: long e-mail addresses, names and paths wrap or elide (the whole path
// in the tool tip). The Close button stays in view and closes without signing out; so does Return.
void TestPages::settings_fit_their_width_and_close() {
    QFETCH(int, width);
    QFETCH(QString, long_text);
    QFETCH(QString, close_by);
    const QString folder = long_text.isEmpty() ? _cfg->get_download_dir() : _home->path() + "/" + long_text;
    // Stored before the dialog is built, since the dialog shows the value it finds then. The long
    // folder need not exist on disk for this test.
    _cfg->set_download_dir(folder);
    // This widget is not shown; as parent it passes its style sheet on to the dialog.
    QWidget top;
    top.setStyleSheet(APP_STYLESHEET);
    const QString email = long_text.isEmpty() ? QStringLiteral("ana@example.com") : long_text + "@example.com";
    const QString name = long_text.isEmpty() ? QStringLiteral("This PC") : long_text;
    SettingsDialog dialog(_cfg.get(), _api.get(), email, QStringLiteral("ana"),
                          QStringLiteral("0f3c9e2a-5b7d-4e61-9a8c-d2e4f6a8b0c1"), name, &top);
    dialog.resize(width, 600);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    QApplication::processEvents();

    // The dialog must accept the requested width. If a long text raised its minimum width, it
    // would come out wider than asked and the checks below would measure another size.
    QCOMPARE(dialog.width(), width);
    auto* scroll = dialog.findChild<QScrollArea*>();
    QVERIFY(!scroll->horizontalScrollBar()->isVisible());
    QVERIFY2(scroll->widget()->width() <= scroll->viewport()->width(),
             qPrintable(QStringLiteral("%1 > %2").arg(scroll->widget()->width()).arg(scroll->viewport()->width())));
    QStringList cut;
    // Maps the right edge of each visible widget into viewport coordinates. One beyond the
    // viewport's width is cut off on screen even if no scroll bar appears, and is listed by class
    // and object name.
    for (QWidget* w : scroll->widget()->findChildren<QWidget*>()) {
        if (w->isVisibleTo(&dialog) &&
            w->mapTo(scroll->viewport(), QPoint(w->width(), 0)).x() > scroll->viewport()->width()) {
            cut << QString::fromLatin1(w->metaObject()->className()) + " " + w->objectName();
        }
    }
    QVERIFY2(cut.isEmpty(), qPrintable(cut.join(QLatin1String(", "))));
    // text() returns the full path even when the label paints it shortened, so is_cut() is needed
    // to learn whether something was left out.
    QCOMPARE(dialog.download_dir_value->text(), folder);
    auto* path = dynamic_cast<FittingLabel*>(dialog.download_dir_value);
    QVERIFY(path != nullptr);
    QCOMPARE(path->is_cut(), !long_text.isEmpty());
    if (path->is_cut()) {
        // A hand-made help event stands in for a resting mouse pointer. The tool tip is shared by
        // the whole application, so it is hidden again afterwards and cannot satisfy a later
        // check.
        QHelpEvent help(QEvent::ToolTip, QPoint(4, 4), path->mapToGlobal(QPoint(4, 4)));
        QApplication::sendEvent(path, &help);
        QTRY_COMPARE(QToolTip::text(), folder);
        QToolTip::hideText();
    }

    QVERIFY(dialog.btn_close->isVisible());
    QCOMPARE(dialog.btn_close->text(), QStringLiteral("Close"));
    QVERIFY(dialog.rect().contains(QRect(dialog.btn_close->mapTo(&dialog, QPoint(0, 0)), dialog.btn_close->size())));
    QSignalSpy finished(&dialog, &QDialog::finished);
    if (close_by == QLatin1String("click")) {
        QTest::mouseClick(dialog.btn_close, Qt::LeftButton);
    } else {
        // The key goes to the dialog and not to a button, so the dialog itself has to lead Return
        // to closing. Both ways must finish once, with Rejected and without a request to sign out.
        QTest::keyClick(&dialog, Qt::Key_Return);
    }
    QCOMPARE(finished.count(), 1);
    QCOMPARE(finished.first().at(0).toInt(), int(QDialog::Rejected));
    QVERIFY(!dialog.isVisible());
    QVERIFY(!dialog.sign_out_requested);
}

// Each row holds the object name of a label, which selects the way to set its text and is also
// used to find the label on the page.
void TestPages::status_lines_never_widen_the_window_data() {
    QTest::addColumn<QString>("line");
    QTest::newRow("network warning") << "net_status_label";
    QTest::newRow("file status") << "file_status_label";
    QTest::newRow("clipboard not synced") << "clip_status_label";
    QTest::newRow("news") << "news_label";
}

// A status line of any length (here a warning naming a long service address and a CA path, as a local
// set-up reached through autostart gave) wraps inside the 500-pixel window: the window keeps its width,
// the page needs no more, nothing lies beyond the right edge, and the whole text is in the tool tip.
void TestPages::status_lines_never_widen_the_window() {
    QFETCH(QString, line);
    QMainWindow window;
    window.setStyleSheet(APP_STYLESHEET);
    auto* page = new MainPage;
    window.setCentralWidget(page);
    window.resize(500, 680);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    // The run of 120 equal letters offers no place to wrap and is wider than the window, which is
    // the hard case for the label. The rest of the message wraps at its blanks.
    const QString text = QStringLiteral("Cannot reach the service at https://127.0.0.1:40123/ with the CA file ") +
                         _home->path() + QStringLiteral("/service-data/") + QString(120, QLatin1Char('c')) +
                         QStringLiteral(".pem: Could not connect to server (connection refused)");
    if (line == QLatin1String("net_status_label")) {
        page->set_net_status(text);
    } else if (line == QLatin1String("file_status_label")) {
        page->set_file_status(text);
    } else if (line == QLatin1String("clip_status_label")) {
        page->show_clipboard_not_synced(text);
    } else {
        // The news line has no setter used here and is hidden after construction, so the test sets
        // its text and shows it by hand.
        page->news_label->setText(text);
        page->news_label->show();
    }
    QApplication::processEvents();
    auto* label = page->findChild<QLabel*>(line);
    QVERIFY(label != nullptr);
    QCOMPARE(label->text(), text);
    QCOMPARE(window.size(), QSize(500, 680));
    // The size check above is not enough by itself: the window may still have its old size while
    // its layout already asks for more. The minimum size hint reveals that demand.
    QVERIFY2(window.minimumSizeHint().width() <= 500, qPrintable(QString::number(window.minimumSizeHint().width())));
    const auto* scroll = page->findChild<QScrollArea*>(QStringLiteral("main_scroll"));
    QVERIFY(scroll->widget()->width() <= scroll->viewport()->width());
    QVERIFY(label->mapTo(scroll->viewport(), QPoint(label->width(), 0)).x() <= scroll->viewport()->width());
    // Polled, because the taller row for a wrapped text may come with a later layout pass.
    QTRY_VERIFY(label->height() >= label->heightForWidth(label->width())); // wrapped, not cut below
    auto* fitting = dynamic_cast<FittingLabel*>(label);
    QVERIFY(fitting != nullptr);
    QVERIFY(fitting->is_cut()); // one word is longer than the line
    QHelpEvent help(QEvent::ToolTip, QPoint(4, 4), label->mapToGlobal(QPoint(4, 4)));
    QApplication::sendEvent(label, &help);
    QTRY_COMPARE(QToolTip::text(), text);
    QToolTip::hideText();
    const QString shots = qEnvironmentVariable("OSTRELO_SHOTS_DIR");
    if (!shots.isEmpty()) {
        window.grab().save(shots + QStringLiteral("/status-") + line + QStringLiteral(".png"));
    }
}

// Every page in a 500×680 window under the application sheet shows its texts whole. With
// OSTRELO_SHOTS_DIR set, the renders are saved there as PNG files.
void TestPages::pages_fit_500x680() {
    // The pages share one window, as in use. The stacked widget is sized by its most demanding
    // page, so a page that is too large shows in the minimum size hint even before it is selected.
    QMainWindow window;
    window.setStyleSheet(APP_STYLESHEET);
    auto* stack = new QStackedWidget;
    window.setCentralWidget(stack);
    auto* sign_in = new SignInPage;
    auto* sign_up = new SignUpPage;
    auto* forgot = new ForgotPasswordPage;
    auto* main = new MainPage;
    for (QWidget* page : std::initializer_list<QWidget*>{sign_in, sign_up, forgot, main}) {
        stack->addWidget(page);
    }
    window.resize(500, 680);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    // The stack is as large as its largest page needs: that must fit the window.
    QVERIFY2(window.minimumSizeHint().height() <= 680 && window.minimumSizeHint().width() <= 500,
             qPrintable(
                 QStringLiteral("%1x%2").arg(window.minimumSizeHint().width()).arg(window.minimumSizeHint().height())));
    const QString shots = qEnvironmentVariable("OSTRELO_SHOTS_DIR");
    // Problems are collected and reported together at the end, so one run shows every state that
    // does not fit instead of stopping at the first.
    QStringList failures;
    // Pending events are processed first, so that sizes reflect the state just set. The 500×680
    // check applies to the main window; the settings dialog passes through the same text check
    // with its own size.
    const auto check = [&](QWidget* top, const QString& name) {
        QApplication::processEvents();
        if (top == &window && window.size() != QSize(500, 680)) {
            failures << name + QStringLiteral(": window grew");
        }
        const QStringList clipped = clipped_texts(top);
        if (!clipped.isEmpty()) {
            failures << name + QStringLiteral(": ") + clipped.join(QStringLiteral("; "));
        }
        if (!shots.isEmpty()) {
            // Saved even if the state has just failed, so the picture shows the clipped text.
            top->grab().save(shots + QLatin1Char('/') + name + QStringLiteral(".png"));
        }
    };

    stack->setCurrentWidget(sign_in);
    check(&window, QStringLiteral("sign-in"));
    stack->setCurrentWidget(sign_up);
    check(&window, QStringLiteral("sign-up"));
    // The sign-up page is checked in both steps, because its second step has texts that are hidden
    // during the first check.
    sign_up->show_verify();
    check(&window, QStringLiteral("sign-up-verify"));
    stack->setCurrentWidget(forgot);
    check(&window, QStringLiteral("forgot-password"));

    stack->setCurrentWidget(main);
    const QString icons = ICON_DIR();
    const QList<std::pair<QString, QString>> devices = {
        {"This PC", "linux.png"}, {"MacBook", "macos.png"}, {"Office Desktop", "windows.png"}};
    for (const auto& [name, icon] : devices) {
        add_device(main->list, name, "dev-" + name)->setIcon(QIcon(QDir(icons).filePath(icon)));
    }
    main->set_connected(true);
    main->current_clip_text->setPlainText(QStringLiteral("Meeting notes: ship on Friday"));
    main->last_msg_text->setPlainText(QStringLiteral("https://example.com/design-review"));
    check(&window, QStringLiteral("main"));

    main->set_progress(true, 40, QStringLiteral("Sending\u2026 40%"));
    main->set_file_status(QStringLiteral("Sending holiday-photos.zip to MacBook"));
    check(&window, QStringLiteral("main-progress"));
    // Progress and file status are cleared before the next state, so the wormhole picture tests
    // that card together with the news line and not with leftovers.
    main->set_progress(false);
    main->set_file_status(QString());

    main->news_label->setText(QStringLiteral("Scheduled maintenance on Sunday 02:00\u201303:00 UTC."));
    main->news_label->show();
    // The card is filled with a sample id, an expiry and two members while hidden, then shown, so
    // it is measured at a realistic height.
    main->wh_id_label->setText(QStringLiteral("K7M2QX9P"));
    main->wh_expiry_label->setText(QStringLiteral("Expires in 14m"));
    main->wh_expiry_label->show();
    new QListWidgetItem(QStringLiteral("@ana  \u2014  dev-This\u2026 (you)"), main->wh_members);
    new QListWidgetItem(QStringLiteral("@bob  \u2014  3f9a1c2e\u2026"), main->wh_members);
    main->wh_frame->show();
    check(&window, QStringLiteral("main-wormhole"));

    SettingsDialog dialog(_cfg.get(), _api.get(), QStringLiteral("ana@example.com"), QStringLiteral("ana"),
                          QStringLiteral("0f3c9e2a-5b7d-4e61-9a8c-d2e4f6a8b0c1"), QStringLiteral("This PC"), &window);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    check(&dialog, QStringLiteral("settings"));
    if (!shots.isEmpty()) {
        // Grabs the scroll area's inner widget, which includes the rows below the fold that a
        // picture of the dialog leaves out.
        dialog.findChild<QScrollArea*>()->widget()->grab().save(shots + QStringLiteral("/settings-content.png"));
    }

    QVERIFY2(failures.isEmpty(), qPrintable(failures.join(QLatin1Char('\n'))));
}

// Supplies main() with an application object and runs the slots of TestPages. The moc file
// included after it is needed because classes with Q_OBJECT are defined in this source file and
// not in a header.
QTEST_MAIN(TestPages)
#include "test_pages.moc"
