// Ostrelo's entry point: one instance per user, the main window, the event loop.

#include "ostrelo/clipboard_platform.h"
#include "ostrelo/config.h"
#include "ostrelo/gui/main_window.h"
#include "ostrelo/gui/message_boxes.h"
#include "ostrelo/http_client.h"
#include "ostrelo/single_instance.h"
#include "ostrelo/workers.h"

#include <QApplication>
#include <QLockFile>

#include <cstdio>
#include <cstring>
#include <memory>

int main(int argc, char* argv[]) {
    // Answered before the lock and without a display, so packaging scripts can ask it anywhere.
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        const char* version = ostrelo::APP_VERSION;
        if (*version == 'v') {
            ++version;
        }
        std::printf("Ostrelo %s\n", version);
        return 0;
    }

    // The lock is taken before the application object exists: a second start must stay cheap.
    std::unique_ptr<QLockFile> lock = ostrelo::acquire_instance_lock();
    if (!lock) {
        ostrelo::notify_running_instance();
        return 0;
    }

    // May pick Qt's platform (Wayland sessions), so it runs before the application object is made.
    const ostrelo::ClipboardChoice clipboard = ostrelo::prepare_clipboard(argc, argv);
    if (!clipboard.error.isEmpty()) {
        return 1; // no platform to show a window on; the reason is printed
    }

    ostrelo::http_global_init(); // before any thread exists
    QApplication app(argc, argv);
    ostrelo::start_clipboard(clipboard);
    QApplication::setApplicationName(QStringLiteral("Ostrelo"));
    QApplication::setOrganizationName(QStringLiteral("Ostrelo"));

    ostrelo::install_mqtt_error_box();
    std::unique_ptr<ostrelo::MainWindow> window(ostrelo::main_window_app());

    // Listening starts only once the window (and its whole start-up) exists.
    auto* activation = new ostrelo::ActivationServer(window.get());
    QObject::connect(activation, &ostrelo::ActivationServer::activate_requested, window.get(),
                     &ostrelo::MainWindow::bring_to_front);
    activation->listen();

    const int status = app.exec();
    window.reset();
    // Every background task ends before the application object goes; transfers abort at once.
    ostrelo::Workers::instance().join_all(std::chrono::seconds(5));
    return status;
}
