/*
 * Builds the small widgets and layouts that the pages share. They are returned without a parent,
 * so the caller takes ownership, normally by adding them to a layout.
 */
#include "ostrelo/gui/pages.h"

#include "ostrelo/config.h"
#include "ostrelo/gui/styles.h"

#include <QDir>
#include <QFont>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPixmap>
#include <QVBoxLayout>

namespace ostrelo {

// A variable that is set but empty counts as unset.
QString website_address() {
    const QString address = qEnvironmentVariable("OSTRELO_WEBSITE");
    return address.isEmpty() ? QStringLiteral("ostrelo.app") : address;
}

QLabel* _logo_label(int size) {
    auto* label = new QLabel;
    const QPixmap pixmap(QDir(ICON_DIR()).filePath(QStringLiteral("ostrelo.png")));
    if (!pixmap.isNull()) {
        // The longer side becomes `size`: a 200 × 100 picture at 40 is shown as 40 × 20.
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
    QString sheet = widget->styleSheet();
    // The new size goes last because a later declaration overrides an earlier one. The existing
    // sheet must be plain declarations ending in a semicolon: "color: red;" becomes "color: red;
    // font-size: 12pt;".
    if (!sheet.isEmpty() && !sheet.endsWith(QLatin1Char(' '))) {
        sheet += QLatin1Char(' ');
    }
    sheet += QStringLiteral("font-size: %1pt;").arg(points);
    // Without `bold` no weight is written, so one already in the sheet stays in force.
    if (bold) {
        sheet += QStringLiteral(" font-weight: 700;");
    }
    widget->setStyleSheet(sheet);
}

QHBoxLayout* _centered(QWidget* widget) {
    auto* row = new QHBoxLayout;
    // Equal stretches on both sides share the spare width, which keeps the widget in the middle.
    row->addStretch();
    row->addWidget(widget);
    row->addStretch();
    return row;
}

} // namespace ostrelo
