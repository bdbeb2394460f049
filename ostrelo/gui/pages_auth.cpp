// The signed-out pages: sign-in, the two sign-up steps and the password reset request.

#include "ostrelo/gui/pages.h"

#include "ostrelo/gui/styles.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStackedLayout>
#include <QVBoxLayout>

namespace ostrelo {

namespace {

// Places a card in the page frame: centred, a little above the vertical middle.
void frame_card(QVBoxLayout* outer, QFrame* card) {
    // Spare height is split 2 to 3: with 500 px left over, 200 go above the card and 300 below.
    // Adding the row to the page's layout also gives the card its parent; until then nothing owns
    // it.
    outer->addStretch(2);
    outer->addLayout(_centered(card));
    outer->addStretch(3);
}

QLabel* title_label(const QString& text, int points) {
    auto* label = new QLabel(text);
    // The colour has to come first: _set_font_points extends the sheet it finds, whereas setting
    // the colour afterwards would replace the size and weight.
    label->setStyleSheet(QStringLiteral("color: %1;").arg(QLatin1String(ACCENT_COLOR)));
    _set_font_points(label, points, true);
    return label;
}

QLabel* info_label(const QString& text) {
    auto* label = new QLabel(text);
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignCenter);
    label->setStyleSheet(subtext_style());
    return label;
}

// Fields have no visible caption, only a placeholder; the accessible name makes them findable.
QLineEdit* field(const QString& object_name, const QString& placeholder, bool password = false) {
    auto* edit = new QLineEdit;
    edit->setObjectName(object_name);
    edit->setPlaceholderText(placeholder);
    edit->setAccessibleName(placeholder);
    if (password) {
        edit->setEchoMode(QLineEdit::Password);
    }
    return edit;
}

QPushButton* button(const QString& object_name, const QString& text, const QString& style) {
    auto* btn = new QPushButton(text);
    btn->setObjectName(object_name);
    btn->setStyleSheet(style);
    return btn;
}

} // namespace

// Fills the public widget pointers on the way down and connects them last, since connect() needs
// the finished widgets. The button and Return in the password field share _submit(); the two links
// are passed on directly as signals of the page.
SignInPage::SignInPage(QWidget* parent) : QWidget(parent) {
    auto* outer = new QVBoxLayout(this);
    outer->setSpacing(0);
    auto [card, layout] = _auth_card();

    auto* logo_row = new QHBoxLayout;
    logo_row->addStretch();
    logo_row->addWidget(_logo_label(44));
    logo_row->addSpacing(10);
    logo_row->addWidget(title_label(QStringLiteral("Ostrelo"), 22));
    logo_row->addStretch();
    layout->addLayout(logo_row);

    // As rich text the entity shows as "&"; in automatic format Qt would show "&amp;" literally.
    auto* subtitle = new QLabel(QStringLiteral("Clipboard &amp; File Sync"));
    subtitle->setTextFormat(Qt::RichText);
    subtitle->setAlignment(Qt::AlignCenter);
    subtitle->setStyleSheet(subtext_style());
    layout->addWidget(subtitle);
    layout->addSpacing(6);

    e = field(QStringLiteral("e"), QStringLiteral("Email address"));
    p = field(QStringLiteral("p"), QStringLiteral("Password"), true);
    layout->addWidget(e);
    layout->addWidget(p);
    layout->addSpacing(4);

    btn_sign_in = button(QStringLiteral("btn_sign_in"), QStringLiteral("Sign In"), accent_btn_style());
    layout->addWidget(btn_sign_in);

    auto* links = new QHBoxLayout;
    btn_create_account =
        button(QStringLiteral("btn_create_account"), QStringLiteral("Create account"), ghost_btn_style());
    btn_forgot = button(QStringLiteral("btn_forgot"), QStringLiteral("Forgot password"), ghost_btn_style());
    links->addWidget(btn_create_account);
    links->addStretch();
    links->addWidget(btn_forgot);
    layout->addLayout(links);

    frame_card(outer, card);

    connect(btn_sign_in, &QPushButton::clicked, this, &SignInPage::_submit);
    // Return is connected for the password field alone; in the e-mail field it submits nothing.
    connect(p, &QLineEdit::returnPressed, this, &SignInPage::_submit);
    connect(btn_create_account, &QPushButton::clicked, this, &SignInPage::to_sign_up);
    connect(btn_forgot, &QPushButton::clicked, this, &SignInPage::to_forgot);
}

void SignInPage::_submit() {
    // Blanks around a pasted e-mail are dropped, but in a password they may be part of it. Empty
    // fields are emitted too, so the receiver has to deal with empty strings.
    Q_EMIT sign_in(e->text().trimmed(), p->text());
}

// Builds both steps at once as two pages of one stacked layout. Switching between them only
// changes the visible page, so the fields keep their text until reset() clears them.
SignUpPage::SignUpPage(QWidget* parent) : QWidget(parent) {
    _steps = new QStackedLayout(this);

    // Request step.
    auto* request = new QWidget;
    {
        // The braces let both steps use the same local names, while the fields and buttons go into
        // members that outlive the block.
        auto* outer = new QVBoxLayout(request);
        auto [card, layout] = _auth_card();
        auto* title = title_label(QStringLiteral("Create Account"), 20);
        title->setAlignment(Qt::AlignCenter);
        layout->addWidget(title);
        layout->addSpacing(6);

        auto* names = new QHBoxLayout;
        names->setSpacing(10);
        f = field(QStringLiteral("f"), QStringLiteral("First name"));
        l = field(QStringLiteral("l"), QStringLiteral("Last name"));
        names->addWidget(f);
        names->addWidget(l);
        layout->addLayout(names);

        e = field(QStringLiteral("e"), QStringLiteral("Email address"));
        p = field(QStringLiteral("p"), QStringLiteral("Choose a password"), true);
        layout->addWidget(e);
        layout->addWidget(p);
        // The service's rule, said before it refuses a password.
        auto* rule = new QLabel(QStringLiteral("At least 8 characters."));
        rule->setObjectName(QStringLiteral("password_rule"));
        rule->setStyleSheet(subtext_style());
        layout->addWidget(rule);
        layout->addSpacing(4);

        btn_send = button(QStringLiteral("btn_send"), QStringLiteral("Send Verification Email"), accent_btn_style());
        layout->addWidget(btn_send);
        btn_back = button(QStringLiteral("btn_back"), QStringLiteral("Back to Sign In"), ghost_btn_style());
        // The alignment keeps the button at its own width; without it the layout would stretch it
        // across the card like the accent button above.
        layout->addWidget(btn_back, 0, Qt::AlignCenter);
        frame_card(outer, card);
    }

    // Verify step.
    auto* verify = new QWidget;
    {
        auto* outer = new QVBoxLayout(verify);
        auto [card, layout] = _auth_card();
        auto* title = title_label(QStringLiteral("Check Your Email"), 20);
        title->setAlignment(Qt::AlignCenter);
        layout->addWidget(title);
        layout->addWidget(
            info_label(QStringLiteral("We sent a 6-digit code to your email address.\nEnter it below to complete "
                                      "sign-up.")));
        layout->addSpacing(8);

        t = field(QStringLiteral("t"), QStringLiteral("000000"));
        // field() used the placeholder as the accessible name, which here would be read out as a
        // row of zeros, so it is replaced.
        t->setAccessibleName(QStringLiteral("Verification code"));
        // Longer input is cut by the field itself: pasting "1234567" leaves "123456". Shorter
        // codes are not held back here and go out as they are.
        t->setMaxLength(6);
        t->setAlignment(Qt::AlignCenter);
        // The field has no sheet of its own yet, so its sheet becomes "font-size: 22pt;
        // font-weight: 700;". The fixed height below makes room for these larger digits.
        _set_font_points(t, 22, true);
        t->setFixedHeight(56);
        layout->addWidget(t);
        layout->addSpacing(4);

        // "&&" shows one "&"; a single one would turn the next letter into a mnemonic.
        btn_verify =
            button(QStringLiteral("btn_verify"), QStringLiteral("Verify && Create Account"), accent_btn_style());
        layout->addWidget(btn_verify);
        btn_start_over = button(QStringLiteral("btn_start_over"), QStringLiteral("Start over"), ghost_btn_style());
        layout->addWidget(btn_start_over, 0, Qt::AlignCenter);
        frame_card(outer, card);
    }

    // The order of these two calls fixes the step numbers: request becomes 0 and verify 1, which
    // show_verify(), reset() and current_step() rely on.
    _steps->addWidget(request);
    _steps->addWidget(verify);
    _steps->setCurrentIndex(0);

    connect(btn_send, &QPushButton::clicked, this, &SignUpPage::_request);
    connect(btn_back, &QPushButton::clicked, this, &SignUpPage::to_sign_in);
    connect(btn_verify, &QPushButton::clicked, this, &SignUpPage::_verify);
    connect(t, &QLineEdit::returnPressed, this, &SignUpPage::_verify);
    // Goes back without clearing anything, so the user can correct one field and send again. The
    // cached e-mail also stays until the next request overwrites it; reset() is the call that
    // empties everything.
    connect(btn_start_over, &QPushButton::clicked, this, [this] { _steps->setCurrentIndex(0); });
}

// _request() only emits and stays on its step, so whoever handles the request calls this to move
// on. It leaves the code field alone: a code typed earlier is still there.
void SignUpPage::show_verify() {
    _steps->setCurrentIndex(1);
}

// Covers the fields of both steps, whichever is showing, so neither the password nor an old code
// stays in the form. Dropping the cached e-mail as well makes _verify() fall back to the e-mail
// field until the next request.
void SignUpPage::reset() {
    for (QLineEdit* edit : {f, l, e, p, t}) {
        edit->clear();
    }
    _email_cache.clear();
    _steps->setCurrentIndex(0);
}

int SignUpPage::current_step() const {
    return _steps->currentIndex();
}

void SignUpPage::_request() {
    // Cached before emitting: the verify step sends the e-mail of the last request, accepted or not.
    _email_cache = e->text().trimmed();
    // Names and e-mail go out trimmed and the password as typed. A name made of blanks arrives as
    // an empty string, as nothing is checked here, not even the password length shown on the card.
    Q_EMIT sign_up_request(f->text().trimmed(), l->text().trimmed(), _email_cache, p->text());
}

void SignUpPage::_verify() {
    // The cache wins over the field, so the code is sent with the address it was requested for.
    // The field counts only while the cache is empty: before any request, after reset(), or when
    // the last request had a blank e-mail.
    const QString email = _email_cache.isEmpty() ? e->text().trimmed() : _email_cache;
    Q_EMIT sign_up_verify(email, t->text().trimmed());
}

// A single step with one field, so the button and Return in that field both submit. The page does
// not change after sending; what follows is up to the receiver of request_reset.
ForgotPasswordPage::ForgotPasswordPage(QWidget* parent) : QWidget(parent) {
    auto* outer = new QVBoxLayout(this);
    auto [card, layout] = _auth_card();
    auto* title = title_label(QStringLiteral("Reset Password"), 20);
    title->setAlignment(Qt::AlignCenter);
    layout->addWidget(title);
    layout->addWidget(info_label(QStringLiteral("Enter your email and we'll send you a reset code.")));
    layout->addSpacing(8);

    e = field(QStringLiteral("e"), QStringLiteral("Email address"));
    layout->addWidget(e);
    layout->addSpacing(4);

    btn_send = button(QStringLiteral("btn_send"), QStringLiteral("Send Reset Code"), accent_btn_style());
    layout->addWidget(btn_send);
    btn_back = button(QStringLiteral("btn_back"), QStringLiteral("Back to Sign In"), ghost_btn_style());
    layout->addWidget(btn_back, 0, Qt::AlignCenter);
    frame_card(outer, card);

    connect(btn_send, &QPushButton::clicked, this, &ForgotPasswordPage::_submit);
    connect(e, &QLineEdit::returnPressed, this, &ForgotPasswordPage::_submit);
    connect(btn_back, &QPushButton::clicked, this, &ForgotPasswordPage::to_sign_in);
}

void ForgotPasswordPage::_submit() {
    // Lower case is applied on this page only: sign-in and sign-up pass on the e-mail with its
    // capitals as typed. An empty field still emits, with an empty string.
    Q_EMIT request_reset(e->text().trimmed().toLower());
}

} // namespace ostrelo
