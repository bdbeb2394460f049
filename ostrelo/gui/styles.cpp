/*
 * Turns style sheet templates with {NAME} placeholders into finished Qt style sheets, using the
 * colour constants from the header. The sheets all pass through fill(), while status_dot()
 * produces HTML and inserts its colour with arg() instead. The window-wide sheet is built once,
 * during static initialisation, and kept in APP_STYLESHEET; the functions for single widgets build
 * a new string at each call. Nothing here changes after start-up, so these functions can be called
 * in any order.
 */
#include "ostrelo/gui/styles.h"

namespace ostrelo {

namespace {

// Replaces the {NAME} placeholders of a sheet template with the colour constants' values.
QString fill(QString sheet) {
    // Pairs a placeholder, braces included, with its replacement. Both pointers refer to string
    // literals, which live as long as the program, so the table needs no copies.
    struct Colour {
        const char* name;
        const char* value;
    };
    // The closing brace is part of the key, so {SURFACE} cannot match inside {SURFACE2} and the
    // order of the rows is free. The braces of style rules stay untouched, because a space or line
    // break follows them rather than a name. A placeholder without a row here would stay in the
    // sheet as written, so a new colour constant needs a row before a template can use it.
    static constexpr Colour colours[] = {
        {"{BG}", BG_COLOR},         {"{SURFACE2}", SURFACE2_COLOR}, {"{SURFACE}", SURFACE_COLOR},
        {"{ACCENT}", ACCENT_COLOR}, {"{SUCCESS}", SUCCESS_COLOR},   {"{ERROR}", ERROR_COLOR},
        {"{WARN}", WARN_COLOR},     {"{TEXT}", TEXT_COLOR},         {"{SUBTEXT}", SUBTEXT_COLOR},
        {"{BORDER}", BORDER_COLOR}, {"{PROGRESS}", PROGRESS_COLOR},
    };
    // Each pass replaces one placeholder throughout the sheet. The values are hex colours without
    // braces, so no pass can create text that a later one would match.
    for (const Colour& colour : colours) {
        // Edits the by-value parameter in place; implicit sharing keeps the caller's string as it
        // was. With the {BG} row, "color: {BG};" becomes "color: #1e1e2e;". The match is
        // case-sensitive, so {bg} would be left alone.
        sheet.replace(QLatin1String(colour.name), QLatin1String(colour.value));
    }
    return sheet;
}

// Rules with a # after the type, such as QPushButton#primary or QFrame#card, apply only to widgets
// whose objectName is exactly that word, so a rename has to be made in both places. A few shades,
// such as #7aa2e5 for hover, are written out and do not follow ACCENT_COLOR when it changes.
QString build_app_stylesheet() {
    // The raw string lets the font lists keep their quotes unescaped. The first rule paints the
    // background of every QWidget, which is why QLabel and QFrame are then made transparent:
    // otherwise a label on a card would show a {BG} box over the card's {SURFACE}.
    return fill(QStringLiteral(R"(
/* Base */
QWidget {
    background-color: {BG};
    color: {TEXT};
    font-family: "Inter", "SF Pro Display", "Segoe UI", "Helvetica Neue", Arial, sans-serif;
    font-size: 13px;
}
QLabel { background-color: transparent; color: {TEXT}; }

/* Inputs */
QLineEdit {
    background-color: {SURFACE};
    border: 1.5px solid {BORDER};
    border-radius: 7px;
    padding: 9px 13px;
    color: {TEXT};
    font-size: 13px;
    selection-background-color: {ACCENT};
    selection-color: {BG};
}
QLineEdit:focus { border-color: {ACCENT}; }
QLineEdit:disabled { color: {SUBTEXT}; border-color: {SURFACE2}; }

/* Buttons */
QPushButton {
    background-color: {SURFACE};
    border: 1.5px solid {BORDER};
    border-radius: 7px;
    padding: 8px 18px;
    color: {TEXT};
    font-size: 13px;
    font-weight: 500;
}
QPushButton:hover { background-color: {SURFACE2}; border-color: {ACCENT}; }
QPushButton:pressed { background-color: {ACCENT}; color: {BG}; border-color: {ACCENT}; }
QPushButton:disabled { color: {SUBTEXT}; border-color: {SURFACE2}; }
QPushButton#primary { background-color: {ACCENT}; color: {BG}; font-weight: 700; border: none; }
QPushButton#primary:hover { background-color: #7aa2e5; }
QPushButton#primary:pressed { background-color: #6b93d6; border: none; }
QPushButton#danger { background-color: transparent; color: {ERROR}; border: 1.5px solid {ERROR}; }
QPushButton#danger:hover { background-color: {ERROR}; color: {BG}; }
QPushButton#ghost {
    background-color: transparent;
    color: {ACCENT};
    border: none;
    padding: 4px 8px;
    font-weight: normal;
}
QPushButton#ghost:hover { text-decoration: underline; }

/* ToolButton */
QToolButton {
    background-color: {SURFACE};
    border: 1.5px solid {BORDER};
    border-radius: 8px;
    padding: 7px 12px;
    color: {TEXT};
}
QToolButton:hover { background-color: {SURFACE2}; border-color: {ACCENT}; }
QToolButton::menu-indicator { image: none; width: 0; height: 0; }

/* Lists */
QListWidget {
    background-color: {SURFACE};
    border: 1.5px solid {BORDER};
    border-radius: 9px;
    outline: none;
    padding: 4px;
}
QListWidget::item { padding: 6px 4px; border-radius: 6px; color: {TEXT}; }
QListWidget::item:selected { background-color: {ACCENT}; color: {BG}; }
QListWidget::item:hover:!selected { background-color: {SURFACE2}; }

/* Text areas */
QPlainTextEdit {
    background-color: {SURFACE};
    border: 1.5px solid {BORDER};
    border-radius: 7px;
    padding: 8px 10px;
    color: {TEXT};
    font-family: "JetBrains Mono", "Fira Code", "Cascadia Code", "Courier New", monospace;
    font-size: 12px;
    selection-background-color: {ACCENT};
    selection-color: {BG};
}

/* Progress bar */
QProgressBar {
    background-color: {SURFACE};
    border: 1px solid {BORDER};
    border-radius: 5px;
    text-align: center;
    color: {TEXT};
    font-size: 12px;
    min-height: 18px;
    max-height: 20px;
}
QProgressBar::chunk { background-color: {PROGRESS}; border-radius: 4px; }

/* ComboBox */
QComboBox {
    background-color: {SURFACE};
    border: 1.5px solid {BORDER};
    border-radius: 7px;
    padding: 6px 12px;
    color: {TEXT};
}
QComboBox:hover { border-color: {ACCENT}; }
QComboBox::drop-down { border: none; width: 20px; }
QComboBox QAbstractItemView {
    background-color: {SURFACE};
    border: 1.5px solid {BORDER};
    border-radius: 7px;
    color: {TEXT};
    selection-background-color: {ACCENT};
    selection-color: {BG};
    outline: none;
}

/* Frames / Cards */
QFrame { background-color: transparent; }
QFrame#card { background-color: {SURFACE}; border: 1.5px solid {BORDER}; border-radius: 12px; }
QFrame#wormhole_card { background-color: {SURFACE}; border: 1.5px solid #cba6f7; border-radius: 12px; }
QFrame#settings_card { background-color: {SURFACE}; border: 1.5px solid {BORDER}; border-radius: 10px; }
QFrame#settings_divider { background-color: {BORDER}; border: none; min-height: 1px; max-height: 1px; }
QRadioButton { color: {TEXT}; font-size: 13px; spacing: 8px; }
QRadioButton::indicator {
    width: 16px;
    height: 16px;
    border-radius: 8px;
    border: 2px solid {BORDER};
    background-color: {BG};
}
QRadioButton::indicator:checked { border-color: {ACCENT}; background-color: {ACCENT}; }
QCheckBox { color: {TEXT}; font-size: 13px; spacing: 8px; }
QCheckBox::indicator {
    width: 16px;
    height: 16px;
    border-radius: 4px;
    border: 2px solid {BORDER};
    background-color: {BG};
}
QCheckBox::indicator:checked { border-color: {ACCENT}; background-color: {ACCENT}; }

/* Menus */
QMenu { background-color: {SURFACE}; border: 1.5px solid {BORDER}; border-radius: 8px; padding: 4px; }
QMenu::item { padding: 7px 22px; border-radius: 5px; color: {TEXT}; }
QMenu::item:selected { background-color: {ACCENT}; color: {BG}; }
QMenu::separator { height: 1px; background-color: {BORDER}; margin: 3px 10px; }

/* Scrollbars */
QScrollBar:vertical { background-color: {BG}; width: 8px; border-radius: 4px; margin: 0; }
QScrollBar::handle:vertical { background-color: {SURFACE2}; border-radius: 4px; min-height: 24px; }
QScrollBar::handle:vertical:hover { background-color: {BORDER}; }
QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }
QScrollBar:horizontal { background-color: {BG}; height: 8px; border-radius: 4px; }
QScrollBar::handle:horizontal { background-color: {SURFACE2}; border-radius: 4px; min-width: 24px; }
QScrollBar::add-line:horizontal, QScrollBar::sub-line:horizontal { width: 0; }

/* Tooltip */
QToolTip {
    background-color: {SURFACE2};
    color: {TEXT};
    border: 1px solid {BORDER};
    border-radius: 5px;
    padding: 4px 8px;
}
)"));
}

} // namespace

// Needs no application object, since it is built from constexpr colours alone. Initialisers of
// globals in other source files must not read it, because the order between files is not fixed.
// The extern declaration in the header gives this const object external linkage.
const QString APP_STYLESHEET = build_app_stylesheet();

// Repeats the look of QPushButton#primary for buttons without that object name. It brings its own
// :disabled rule because a widget's own sheet beats the window's whatever the selectors, so the
// accent fill would otherwise remain on a disabled button.
QString accent_btn_style() {
    return fill(QStringLiteral("QPushButton { background-color: {ACCENT}; color: {BG}; font-weight: 700; border: none; "
                               "border-radius: 7px; padding: 9px 18px; font-size: 13px; }\n"
                               "QPushButton:hover { background-color: #7aa2e5; }\n"
                               "QPushButton:pressed { background-color: #6b93d6; }\n"
                               "QPushButton:disabled { background-color: {SURFACE2}; color: {SUBTEXT}; }"));
}

// Hover changes only the text, so the transparent background and missing border of the first rule
// stay in force.
QString ghost_btn_style() {
    return fill(
        QStringLiteral("QPushButton { background-color: transparent; color: {ACCENT}; border: none; padding: 5px 10px; "
                       "font-size: 12px; }\n"
                       "QPushButton:hover { color: #7aa2e5; text-decoration: underline; }"));
}

// Outlined at rest and filled on hover: the text then switches to {BG} to stay readable on the
// {ERROR} fill.
QString danger_btn_style() {
    return fill(
        QStringLiteral("QPushButton { background-color: transparent; color: {ERROR}; border: 1.5px solid {ERROR}; "
                       "border-radius: 7px; padding: 7px 14px; }\n"
                       "QPushButton:hover { background-color: {ERROR}; color: {BG}; }"));
}

// Hover recolours the border without changing its width, so the button keeps its size under the
// pointer.
QString secondary_btn_style() {
    return fill(
        QStringLiteral("QPushButton { background-color: {SURFACE}; color: {TEXT}; border: 1.5px solid {BORDER}; "
                       "border-radius: 7px; padding: 7px 14px; }\n"
                       "QPushButton:hover { background-color: {SURFACE2}; border-color: {ACCENT}; }"));
}

// Already {SURFACE2} at rest, so hover is shown by the border and text turning to the accent
// colour while the fill stays the same.
QString compact_btn_style() {
    return fill(
        QStringLiteral("QPushButton { background-color: {SURFACE2}; color: {TEXT}; border: 1px solid {BORDER}; "
                       "border-radius: 6px; padding: 3px 10px; font-size: 12px; }\n"
                       "QPushButton:hover { border-color: {ACCENT}; color: {ACCENT}; background-color: {SURFACE2}; }"));
}

// Shares radius, padding and font size with compact_btn_style(), so the two line up when placed
// side by side.
QString compact_danger_btn_style() {
    return fill(
        QStringLiteral("QPushButton { background-color: transparent; color: {ERROR}; border: 1px solid {ERROR}; "
                       "border-radius: 6px; padding: 3px 10px; font-size: 12px; }\n"
                       "QPushButton:hover { background-color: {ERROR}; color: {BG}; }"));
}

// Yields "color: #6c7086; font-size: 12px;". Bare declarations like these cannot be joined with
// selector rules in one sheet.
QString subtext_style() {
    return fill(QStringLiteral("color: {SUBTEXT}; font-size: 12px;"));
}

QString warn_style() {
    return fill(QStringLiteral("color: {WARN}; font-size: 12px;"));
}

// Returns HTML, so the label showing it must render rich text. For true the result is a span with
// "color: #a6e3a1;" around the entity of a filled circle.
QString status_dot(bool ok) {
    return QStringLiteral("<span style=\"color: %1;\">&#9679;</span>")
        .arg(QLatin1String(ok ? SUCCESS_COLOR : ERROR_COLOR));
}

} // namespace ostrelo
