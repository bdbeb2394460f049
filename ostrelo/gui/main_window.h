#pragma once

// The application's main window. GUI thread only.

#include <QMainWindow>

namespace ostrelo {

class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    explicit MainWindow(QWidget* parent = nullptr);
    ~MainWindow() override;

    // Shows the window in its normal state (restored from the tray or from minimised), raises it and
    // gives it focus; maximised or full-screen stays as it was.
    void bring_to_front();
};

// Creates the main window, shows it and returns it.
MainWindow* main_window_app();

// Shows a critical "MQTT Error" box for every login the broker refuses (GUI thread).
void install_mqtt_error_box();

} // namespace ostrelo
