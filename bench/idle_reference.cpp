// The reference of `bench_app.py idle`: an empty Qt window whose only work is a 500 ms timer, the interval
// at which the client polls the clipboard. What it costs is the floor of any Qt program on this machine
// and display that keeps such a timer; the client's idle figures are printed against it.

#include <QApplication>
#include <QTimer>
#include <QWidget>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("idle reference"));
    window.resize(400, 300);
    window.show();
    QTimer tick;
    tick.setInterval(500);
    QObject::connect(&tick, &QTimer::timeout, &window, [] {});
    tick.start();
    return QApplication::exec();
}
