// The window's device list: icons with presence dots, rename and removal from the device menu, and the
// periodic check that this device is still registered.

#include "ostrelo/api_client.h"
#include "ostrelo/config.h"
#include "ostrelo/controllers/devices.h"
#include "ostrelo/gui/main_window.h"
#include "ostrelo/gui/pages.h"
#include "ostrelo/gui/styles.h"
#include "ostrelo/gui/wait_cursor.h"

#include <QApplication>
#include <QColor>
#include <QFont>
#include <QFontMetrics>
#include <QIcon>
#include <QInputDialog>
#include <QJsonObject>
#include <QLabel>
#include <QListWidgetItem>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>

#include <algorithm>

namespace ostrelo {

namespace {

constexpr double PRESENCE_TIMEOUT = 30.0; // seconds
constexpr int OS_ROLE = Qt::UserRole + 1;

} // namespace

QString device_icon_file(const QString& platform_code) {
    static const QHash<QString, QString> icon_map = {
        {QStringLiteral("linux"), QStringLiteral("linux.png")},
        {QStringLiteral("linux2"), QStringLiteral("linux.png")},
        {QStringLiteral("darwin"), QStringLiteral("macos.png")},
        {QStringLiteral("os2emx"), QStringLiteral("macos.png")},
        {QStringLiteral("win32"), QStringLiteral("windows.png")},
        {QStringLiteral("cygwin"), QStringLiteral("windows.png")},
        {QStringLiteral("msys"), QStringLiteral("windows.png")},
        {QStringLiteral("android"), QStringLiteral("android.png")},
        {QStringLiteral("ios"), QStringLiteral("iphone.png")},
        {QStringLiteral("other"), QStringLiteral("other.png")},
    };
    return icon_map.value(platform_code, QStringLiteral("other.png"));
}

QImage make_device_icon(const QImage& base, bool this_device, bool online) {
    if (base.isNull()) {
        return base;
    }
    QImage image = base.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    const int w = image.width();
    const int h = image.height();
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    if (this_device) {
        const int band = std::max(h / 6, 10);
        const QRect band_rect(0, h - band, w, band);
        painter.fillRect(band_rect, QColor(0, 0, 0, 170));
        QFont font = QApplication::font();
        font.setBold(true);
        font.setPointSize(std::max(band * 3 / 4, 1));
        // Narrow icons would clip the label: it shrinks until it fits the width.
        while (font.pointSize() > 4 &&
               QFontMetrics(font, &image).horizontalAdvance(QStringLiteral("This Device")) > w - 4) {
            font.setPointSize(font.pointSize() - 1);
        }
        painter.setFont(font);
        painter.setPen(Qt::white);
        painter.drawText(band_rect, Qt::AlignCenter, QStringLiteral("This Device"));
    }
    const int radius = std::max(w / 8, 5);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(QString::fromLatin1(online ? SUCCESS_COLOR : BORDER_COLOR)));
    painter.drawEllipse(QRect(w - 2 * radius - 2, 2, 2 * radius, 2 * radius));
    painter.end();
    return image;
}

QImage MainWindow::_make_device_icon(const QString& did, const QString& os_name, double now) const {
    // Loaded afresh at every drawing: nothing is cached.
    const QImage base(ICON_DIR() + QLatin1Char('/') + device_icon_file(os_name));
    const bool self = !did.isEmpty() && did == own_device_id();
    const bool online = self || _device_presence.value(did, 0.0) > now - PRESENCE_TIMEOUT;
    return make_device_icon(base, self, online);
}

void MainWindow::_on_devices_updated(const QJsonArray& devices) {
    QListWidget* list = _main_page->list;
    list->clear();
    const double now = _now();
    for (const QJsonValue& value : devices) {
        const QJsonObject device = value.toObject();
        const QString did = device.value(QStringLiteral("device_id")).toString();
        const QString alias = device.value(QStringLiteral("alias")).toString();
        const QString os_name = device.value(QStringLiteral("operating_system")).toString();
        const QString code = os_name.toLower();
        if (!did.isEmpty() && did == own_device_id()) {
            _device_alias = alias;
        }
        auto* item = new QListWidgetItem(alias.isEmpty() ? did : alias);
        const QImage icon = _make_device_icon(did, code, now);
        if (!icon.isNull()) {
            item->setIcon(QIcon(QPixmap::fromImage(icon)));
        }
        item->setToolTip(QStringLiteral("%1  (%2)").arg(did, os_name));
        item->setData(Qt::UserRole, did);
        item->setData(OS_ROLE, code);
        list->addItem(item);
    }
    _main_page->net_status_label->clear();
}

void MainWindow::_repaint_presence_dots() {
    QListWidget* list = _main_page->list;
    const double now = _now();
    for (int row = 0; row < list->count(); ++row) {
        QListWidgetItem* item = list->item(row);
        const QVariant did = item->data(Qt::UserRole);
        const QVariant code = item->data(OS_ROLE);
        if (!did.isValid() || !code.isValid()) {
            continue;
        }
        const QImage icon = _make_device_icon(did.toString(), code.toString(), now);
        item->setIcon(icon.isNull() ? QIcon() : QIcon(QPixmap::fromImage(icon)));
    }
}

void MainWindow::_on_remove_device(const QString& device_id) {
    if (!_user) {
        return;
    }
    const WaitCursor wait;
    _dev_ctrl->remove(_email.value_or(QString()), _user.value_or(QString()), device_id);
}

void MainWindow::_on_rename_device(const QString& device_id) {
    if (!_user) {
        return;
    }
    const quint64 session = _session;
    bool ok = false;
    const QString name =
        QInputDialog::getText(this, QStringLiteral("Rename Device"), QStringLiteral("New name for this device:"),
                              QLineEdit::Normal, QString(), &ok)
            .trimmed();
    if (!ok || name.isEmpty() || session != _session || !_user) {
        return;
    }
    const WaitCursor wait;
    _dev_ctrl->rename(_email.value_or(QString()), _user.value_or(QString()), device_id, name);
}

void MainWindow::_on_device_removed(const QString& device_id) {
    if (!_user) {
        return;
    }
    if (device_id != own_device_id()) {
        _refresh_devices();
        QMessageBox::information(this, QStringLiteral("Device Removed"),
                                 QStringLiteral("Device removed successfully."));
        return;
    }
    // This device: the session ends before any box opens, so nothing runs against a half-ended state.
    const auto failure = _end_session(false);
    QMessageBox::information(this, QStringLiteral("Device Removed"), QStringLiteral("Device removed successfully."));
    QMessageBox::warning(this, QStringLiteral("Removed"), QStringLiteral("This device has been removed."));
    if (failure) {
        QMessageBox::critical(this, QStringLiteral("Error"), *failure);
    }
}

void MainWindow::_check_device_still_registered() {
    if (!_device_id || !_user || _check_in_flight) {
        return;
    }
    _check_in_flight = true;
    const QString email = _email.value_or(QString());
    const QString user = _user.value_or(QString());
    const QString did = *_device_id;
    const quint64 session = _session;
    _run_in_background([relay = _relay, email, user, did, session] {
        bool registered = true; // a failed check never signs out
        try {
            ConfigManager store = ConfigManager::read_only();
            APIClient api;
            DeviceController controller(&api, &store);
            registered = controller.check_still_registered(email, user, did);
        } catch (const std::exception&) {
            registered = true;
        }
        relay->post([registered, session](MainWindow* window) {
            window->_check_in_flight = false;
            if (session == window->_session) {
                window->_on_still_registered(registered);
            }
        });
    });
}

void MainWindow::_on_still_registered(bool registered) {
    if (registered || !_user || _ending_session) {
        return;
    }
    // Ended first, then told: the box's own event loop finds nothing left to end.
    const auto failure = _end_session(true);
    QMessageBox::warning(this, QStringLiteral("Session Ended"),
                         QStringLiteral("This device was removed; signing out."));
    if (failure) {
        QMessageBox::critical(this, QStringLiteral("Error"), *failure);
    }
}

} // namespace ostrelo
