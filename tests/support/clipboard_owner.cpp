// Owns the clipboard from a process of its own, the way another program (a password manager) would:
//   clipboard_owner TEXT [HINT]
// offers TEXT as text and, when HINT is given, HINT as the "x-kde-passwordManagerHint" target. Prints
// "ready" once it owns the clipboard and ends when another program takes it over or it is terminated.

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

#include <cstdio>

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    const QStringList args = QGuiApplication::arguments();
    if (args.size() < 2) {
        std::fputs("usage: clipboard_owner TEXT [HINT]\n", stderr);
        return 2;
    }
    auto* data = new QMimeData;
    data->setText(args.at(1));
    if (args.size() > 2) {
        data->setData(QStringLiteral("x-kde-passwordManagerHint"), args.at(2).toUtf8());
    }
    QClipboard* clipboard = QGuiApplication::clipboard();
    clipboard->setMimeData(data);
    QObject::connect(clipboard, &QClipboard::dataChanged, &app, [clipboard] {
        if (!clipboard->ownsClipboard()) {
            QGuiApplication::quit();
        }
    });
    std::puts("ready");
    std::fflush(stdout);
    return QGuiApplication::exec();
}
