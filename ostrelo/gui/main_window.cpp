#include "ostrelo/gui/main_window.h"

#include "ostrelo/config.h"

namespace ostrelo {

MainWindow::MainWindow(QWidget* parent) : QMainWindow(parent) {
    setWindowTitle(QStringLiteral("Ostrelo ") + QString::fromLatin1(APP_VERSION));
    resize(900, 640);
}

MainWindow::~MainWindow() = default;

void MainWindow::bring_to_front() {
    setWindowState(windowState() & ~Qt::WindowMinimized);
    show();
    raise();
    activateWindow();
}

MainWindow* main_window_app() {
    auto* window = new MainWindow();
    window->show();
    return window;
}

} // namespace ostrelo
