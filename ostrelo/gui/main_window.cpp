#include "ostrelo/gui/main_window.h"

#include "ostrelo/config.h"
#include "ostrelo/mqtt_client.h"

#include <QMessageBox>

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

namespace ostrelo {

void install_mqtt_error_box() {
    MQTTClient::set_connect_failure_hook([](int rc) {
        // Not modal: the event loop, and with it the connection's retries, carry on behind the box.
        auto* box = new QMessageBox(QMessageBox::Critical, QStringLiteral("MQTT Error"),
                                    QStringLiteral("Connect failed (rc=%1)").arg(rc));
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->show();
    });
}

} // namespace ostrelo
