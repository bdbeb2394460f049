/*
 * Provides the widgets shared by the pages: a label that copes with text of any length, and
 * builders that return widgets and layouts without a parent, which the caller must place in a
 * layout to give them an owner. FittingLabel leaves the whole string in QLabel and shortens only
 * what it paints, so is_cut() can measure the full text against the current width and event() can
 * decide from that whether a tool tip is needed.
 */
#include "ostrelo/gui/pages.h"

#include "ostrelo/config.h"
#include "ostrelo/gui/styles.h"

#include <QDir>
#include <QEvent>
#include <QFont>
#include <QFrame>
#include <QHBoxLayout>
#include <QHelpEvent>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QStyle>
#include <QToolTip>
#include <QVBoxLayout>

namespace ostrelo {

QString website_address() {
    const QString address = qEnvironmentVariable("OSTRELO_WEBSITE");
    return address.isEmpty() ? QStringLiteral("ostrelo.app") : address;
}

FittingLabel::FittingLabel(Fit fit, const QString& text, QWidget* parent) : QLabel(text, parent), _fit(fit) {
    setWordWrap(fit == Fit::wrap);
    // Names and paths may contain "<" or "&"; plain text shows them as typed instead of reading
    // them as markup.
    setTextFormat(Qt::PlainText);
}

bool FittingLabel::is_cut() const {
    const QRect room = contentsRect();
    if (text().isEmpty() || room.width() <= 0) {
        return false;
    }
    if (_fit == Fit::elide_middle) {
        return fontMetrics().horizontalAdvance(text()) > room.width();
    }
    // The height of 1 << 20 is practically unlimited, so the result is what the wrapped text
    // really needs. Three lines of 16 px in a room 32 px high need 48 and count as cut; a width
    // beyond the room means a single word is longer than the line.
    const QRect needed = fontMetrics().boundingRect(QRect(0, 0, room.width(), 1 << 20),
                                                    int(Qt::TextWordWrap) | int(alignment()), text());
    return needed.width() > room.width() || needed.height() > room.height();
}

// Replaces QLabel's own hint, which grows with the text and would push the layout wider. With
// characters of 7 px on average and no margins this asks for 28 px and one line of height.
QSize FittingLabel::minimumSizeHint() const {
    const QMargins margins = contentsMargins();
    const int lines = fontMetrics().height() + margins.top() + margins.bottom();
    return {fontMetrics().averageCharWidth() * 4 + margins.left() + margins.right(), lines};
}

bool FittingLabel::event(QEvent* event) {
    // A tool tip set by the caller takes precedence and goes to QLabel as usual.
    if (event->type() == QEvent::ToolTip && toolTip().isEmpty()) {
        const auto* help = static_cast<QHelpEvent*>(event);
        if (is_cut()) {
            QToolTip::showText(help->globalPos(), text(), this);
        } else {
            // Removes a tip that may still be showing from before the label was widened or its
            // text changed.
            QToolTip::hideText();
        }
        return true;
    }
    return QLabel::event(event);
}

void FittingLabel::paintEvent(QPaintEvent* event) {
    if (_fit == Fit::wrap) {
        QLabel::paintEvent(event);
        return;
    }
    // Skips QLabel::paintEvent, which would draw the unshortened text as well; QFrame draws just
    // the frame.
    QFrame::paintEvent(event);
    QPainter painter(this);
    const QRect room = contentsRect();
    const QString shown = fontMetrics().elidedText(text(), Qt::ElideMiddle, room.width());
    style()->drawItemText(&painter, room, int(alignment()), palette(), isEnabled(), shown, foregroundRole());
}

QLabel* _logo_label(int size) {
    auto* label = new QLabel;
    const QPixmap pixmap(QDir(ICON_DIR()).filePath(QStringLiteral("ostrelo.png")));
    if (!pixmap.isNull()) {
        label->setPixmap(pixmap.scaled(size, size, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    }
    return label;
}

QFrame* _h_rule() {
    auto* rule = new QFrame;
    rule->setFrameShape(QFrame::HLine);
    rule->setStyleSheet(QStringLiteral("color: %1;").arg(QLatin1String(BORDER_COLOR)));
    return rule;
}

QLabel* _section_label(const QString& text) {
    auto* label = new QLabel(text.toUpper());
    label->setStyleSheet(QStringLiteral("color: %1; font-size: 10px; font-weight: 700; letter-spacing: 1px;")
                             .arg(QLatin1String(SUBTEXT_COLOR)));
    return label;
}

std::pair<QFrame*, QVBoxLayout*> _auth_card() {
    auto* card = new QFrame;
    card->setObjectName(QStringLiteral("card"));
    card->setFixedWidth(380);
    auto* layout = new QVBoxLayout(card);
    layout->setContentsMargins(40, 36, 40, 36);
    layout->setSpacing(14);
    return {card, layout};
}

void _set_font_points(QWidget* widget, int points, bool bold) {
    QFont font(QString(), points);
    font.setBold(bold);
    widget->setFont(font);
    // Appends to the existing sheet, so a colour set before survives: "color: red;" with 20 points
    // and bold becomes "color: red; font-size: 20pt; font-weight: 700;". The existing sheet must
    // be bare declarations ending in a semicolon, and a later setStyleSheet() on the widget would
    // drop the size again.
    QString sheet = widget->styleSheet();
    if (!sheet.isEmpty() && !sheet.endsWith(QLatin1Char(' '))) {
        sheet += QLatin1Char(' ');
    }
    sheet += QStringLiteral("font-size: %1pt;").arg(points);
    if (bold) {
        sheet += QStringLiteral(" font-weight: 700;");
    }
    widget->setStyleSheet(sheet);
}

QHBoxLayout* _centered(QWidget* widget) {
    auto* row = new QHBoxLayout;
    row->addStretch();
    row->addWidget(widget);
    row->addStretch();
    return row;
}

} // namespace ostrelo
