// Build-time tool: renders the SVG sources of the application's images into PNG files.
//   ostrelo_render_icons SIZE INPUT.svg OUTPUT.png
//       renders INPUT at SIZE x SIZE pixels on a transparent background;
//   ostrelo_render_icons --sheet OUTPUT.png INPUT.svg...
//       a preview sheet: each source in one row at the sizes the interface shows it, on the window colour.
// Fails (exit status 1) when a source cannot be read or parsed, so a broken image stops the build.

#include <QColor>
#include <QCoreApplication>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QStringList>
#include <QSvgRenderer>

#include <cstdio>

namespace {

bool load(QSvgRenderer& renderer, const QString& path) {
    if (!renderer.load(path) || !renderer.isValid()) {
        std::fprintf(stderr, "ostrelo_render_icons: cannot read %s\n", qPrintable(path));
        return false;
    }
    return true;
}

QImage render(QSvgRenderer& renderer, int size) {
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    renderer.render(&painter, QRectF(0, 0, size, size));
    painter.end();
    return image;
}

bool save(const QImage& image, const QString& path) {
    if (!image.save(path, "PNG")) {
        std::fprintf(stderr, "ostrelo_render_icons: cannot write %s\n", qPrintable(path));
        return false;
    }
    return true;
}

int render_one(const QStringList& args) {
    bool ok = false;
    const int size = args.at(1).toInt(&ok);
    if (!ok || size <= 0 || size > 4096) {
        std::fprintf(stderr, "ostrelo_render_icons: bad size %s\n", qPrintable(args.at(1)));
        return 1;
    }
    QSvgRenderer renderer;
    if (!load(renderer, args.at(2))) {
        return 1;
    }
    return save(render(renderer, size), args.at(3)) ? 0 : 1;
}

int render_sheet(const QStringList& args) {
    // The sizes the interface uses: header and button icons, tray, logos, the device grid, full size.
    const QList<int> sizes = {14, 16, 22, 28, 44, 48, 96};
    const QStringList sources = args.mid(3);
    constexpr int pad = 12;
    constexpr int label_width = 90;
    int row_height = 0;
    int width = label_width + pad;
    for (int s : sizes) {
        row_height = qMax(row_height, s);
        width += s + pad;
    }
    row_height += pad;
    // Two backgrounds per row: the window colour and the colour of lists and buttons.
    const QList<QColor> backgrounds = {QColor(0x1e, 0x1e, 0x2e), QColor(0x31, 0x32, 0x44)};
    QImage sheet(width, pad + int(sources.size()) * row_height * int(backgrounds.size()), QImage::Format_RGB32);
    sheet.fill(backgrounds.first());
    QPainter painter(&sheet);
    painter.setRenderHint(QPainter::Antialiasing);
    int y = pad / 2;
    for (const QString& path : sources) {
        QSvgRenderer renderer;
        if (!load(renderer, path)) {
            return 1;
        }
        for (const QColor& background : backgrounds) {
            painter.fillRect(0, y, width, row_height, background);
            painter.setPen(QColor(0xcd, 0xd6, 0xf4));
            painter.drawText(QRect(pad, y, label_width, row_height), Qt::AlignVCenter | Qt::AlignLeft,
                             QFileInfo(path).baseName());
            int x = label_width + pad;
            for (int s : sizes) {
                painter.drawImage(x, y + (row_height - s) / 2, render(renderer, s));
                x += s + pad;
            }
            y += row_height;
        }
    }
    painter.end();
    return save(sheet, args.at(2)) ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    if (argc >= 4 && QLatin1String(argv[1]) == QLatin1String("--sheet")) {
        // The sheet's labels need fonts, hence a GUI application; no display is needed.
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
            qputenv("QT_QPA_PLATFORM", "offscreen");
        }
        QGuiApplication app(argc, argv);
        return render_sheet(QGuiApplication::arguments());
    }
    // Drawing shapes into an image needs no platform plugin.
    QCoreApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    if (args.size() == 4) {
        return render_one(args);
    }
    std::fprintf(stderr, "usage: ostrelo_render_icons SIZE INPUT.svg OUTPUT.png\n"
                         "       ostrelo_render_icons --sheet OUTPUT.png INPUT.svg...\n");
    return 2;
}
