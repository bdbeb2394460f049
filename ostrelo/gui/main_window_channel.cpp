// The window's side of the MQTT connection: the remote configuration, connecting and dropping the
// connection, presence, publishing and subscribing for the controllers, and the router of channel messages.

#include "ostrelo/api_client.h"
#include "ostrelo/channel.h"
#include "ostrelo/clipboard_monitor.h"
#include "ostrelo/config.h"
#include "ostrelo/controllers/clipboard.h"
#include "ostrelo/controllers/transfers.h"
#include "ostrelo/controllers/wormhole.h"
#include "ostrelo/diagnostics.h"
#include "ostrelo/e2e_crypto.h"
#include "ostrelo/gui/main_window.h"
#include "ostrelo/gui/pages.h"
#include "ostrelo/gui/transfer_view.h"
#include "ostrelo/mqtt_client.h"
#include "ostrelo/platform.h"
#include "ostrelo/gui/wait_cursor.h"

#include <QApplication>
#include <QClipboard>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QTimer>

namespace ostrelo {

namespace {
constexpr int PRESENCE_INTERVAL_MS = 30000;
}

// --- Remote configuration ------------------------------------------------------------------------------

void MainWindow::_load_remote_config(std::function<void()> then) {
    if (then) {
        _after_config.push_back(std::move(then));
    }
    if (_config_in_flight) {
        return; // the fetch under way serves this call too
    }
    _config_in_flight = true;
    const quint64 session = _session;
    _run_in_background([relay = _relay, session] {
        const std::optional<QJsonObject> remote = fetch_remote_config();
        relay->post([remote, session](MainWindow* window) {
            window->_config_in_flight = false;
            if (session == window->_session) {
                window->_apply_remote_config(remote);
            }
            auto continuations = std::move(window->_after_config);
            window->_after_config.clear();
            for (const auto& next : continuations) {
                next();
            }
        });
    });
}

void MainWindow::_apply_remote_config(const std::optional<QJsonObject>& remote) {
    if (!remote || remote->isEmpty()) {
        return; // the values loaded before stay
    }
    const QJsonValue topic = remote->value(QStringLiteral("topic_template"));
    _topic_template = topic.isString() ? std::optional<QString>(topic.toString()) : std::nullopt;
    const QJsonValue size = remote->value(QStringLiteral("max_file_size"));
    _max_file_size = size.isDouble() ? std::optional<qint64>(static_cast<qint64>(size.toDouble())) : std::nullopt;
    _xfer_ctrl->set_max_file_size(_max_file_size);
}

// --- Connecting ------------------------------------------------------------------------------------------

void MainWindow::_connect_mqtt() {
    if (_mqtt != nullptr || (_connecting && _connect_session == _session) || !_device_id) {
        return;
    }
    try {
        if (!_cfg->get_mqtt_creds()) {
            return;
        }
    } catch (const std::exception&) {
        return;
    }
    // The configuration (with the broker's address) is fetched on a worker; the connection object is made
    // when it arrives, so a service that does not answer never holds up the window.
    _connecting = true;
    _connect_session = _session;
    const quint64 session = _session;
    _run_in_background([relay = _relay, session] {
        const std::optional<QJsonObject> remote = fetch_remote_config();
        relay->post([remote, session](MainWindow* window) { window->_on_config_for_connect(session, remote); });
    });
}

void MainWindow::_on_config_for_connect(quint64 session, const std::optional<QJsonObject>& remote) {
    if (_connect_session == session) {
        _connecting = false;
    }
    if (session != _session || _mqtt != nullptr || _user_disconnected || !_device_id) {
        return;
    }
    _apply_remote_config(remote);
    if (!remote) {
        return; // no network: the header stays disconnected; a later refresh or the button tries again
    }
    const QJsonValue host = remote->value(QStringLiteral("mqtt_broker"));
    const QJsonValue port = remote->value(QStringLiteral("mqtt_port"));
    if (!host.isString() || host.toString().isEmpty() || !port.isDouble()) {
        return;
    }
    MQTTClient* client = nullptr;
    try {
        const auto creds = _cfg->get_mqtt_creds();
        if (!creds) {
            return;
        }
        client = new MQTTClient(*creds, *_device_id, host.toString(), port.toInt(), this);
    } catch (const std::exception&) {
        return;
    }
    _mqtt = client;

    if (_monitor) {
        _monitor->deleteLater(); // the previous connection's monitor would poll for nothing
    }
    _monitor = new ClipboardMonitor(CLIPBOARD_CHECK_INTERVAL_MS, this);

    // Signals of a connection that was dropped meanwhile are ignored.
    connect(client, &MQTTClient::connected, this, [this, client] {
        if (client == _mqtt) {
            _on_mqtt_connected();
        }
    });
    connect(client, &MQTTClient::disconnected, this, [this, client] {
        if (client == _mqtt) {
            _on_mqtt_disconnected();
        }
    });
    connect(client, &MQTTClient::message_received, this, [this, client](const QString& topic, const QString& text) {
        if (client == _mqtt) {
            _route_mqtt_message(topic, text);
        }
    });
    client->sig_connect();
}

void MainWindow::_drop_mqtt() {
    if (_mqtt != nullptr) {
        MQTTClient* old = _mqtt;
        _mqtt = nullptr;
        QObject::disconnect(old, nullptr, this, nullptr);
        try {
            old->sig_disconnect();
        } catch (const std::exception&) {
            // the connection goes either way
        }
        old->deleteLater();
    }
    _mqtt_connected = false;
    _setup_pending = false;
    _clip_ctrl->detach();
    if (_monitor) {
        _monitor->deleteLater();
        _monitor = nullptr;
    }
    if (_presence_timer != nullptr) {
        _presence_timer->stop();
    }
    // The header follows at once: a dropped object's own `disconnected` never arrives.
    _main_page->set_connected(false);
}

void MainWindow::_on_mqtt_connected() {
    _mqtt_connected = true;
    if (!_topic_template) {
        // Without a topic nothing may be subscribed or published: load the configuration again first.
        _setup_pending = true;
        _load_remote_config([this] {
            if (_setup_pending && _mqtt_connected && _topic_template) {
                _setup_connection();
            }
        });
        return;
    }
    _setup_connection();
}

void MainWindow::_setup_connection() {
    _setup_pending = false;
    const QString topic = account_topic();
    if (_mqtt == nullptr || topic.isEmpty()) {
        return;
    }
    _mqtt->subscribe(topic, 0);
    // A clean session forgets every subscription: the wormhole's comes back with each connection.
    if (const auto wormhole_topic = _wh_ctrl->topic(); _wh_ctrl->active() && wormhole_topic) {
        _mqtt->subscribe(*wormhole_topic, 0);
    }
    _clip_ctrl->attach(
        _monitor.data(), _mqtt, [this] { return own_device_id(); }, [this] { return account_topic(); });
    if (!_clip_wired) {
        _clip_wired = true;
        connect(_clip_ctrl, &ClipboardController::local_changed, this,
                [this](const QString& text) { _main_page->current_clip_text->setPlainText(text); });
        connect(_clip_ctrl, &ClipboardController::remote_received, this, &MainWindow::_on_remote_clip_received);
    }
    _main_page->set_connected(true);
    _main_page->current_clip_text->setPlainText(QApplication::clipboard()->text());
    _publish_presence();
    _request_presence();
    if (_presence_timer == nullptr) {
        _presence_timer = new QTimer(this);
        _presence_timer->setInterval(PRESENCE_INTERVAL_MS);
        connect(_presence_timer, &QTimer::timeout, this, &MainWindow::_publish_presence);
    }
    _presence_timer->start();
}

void MainWindow::_on_mqtt_disconnected() {
    _mqtt_connected = false;
    _main_page->set_connected(false);
    if (_presence_timer != nullptr) {
        _presence_timer->stop();
    }
}

void MainWindow::_on_toggle_conn() {
    if (_mqtt != nullptr) {
        _user_disconnected = true;
        _drop_mqtt();
        return;
    }
    _user_disconnected = false;
    if (!_device_id && _user) {
        // Signed in, but this machine never got a device id (its registration failed): Connect registers it,
        // as a sign-in would, so the device is not stuck without sync until a sign-out.
        try {
            const auto creds = _cfg->get_mqtt_creds();
            if (creds) {
                const WaitCursor wait;
                const auto registered =
                    _api->register_device(_email.value_or(QString()), *_user, creds->password, _detect_platform());
                if (registered) {
                    _cfg->set_device_id(*registered);
                    _device_id = registered;
                    _refresh_devices();
                }
            }
        } catch (const std::exception& failure) {
            QMessageBox::critical(
                this, QStringLiteral("Error"),
                QStringLiteral("Could not register this device: %1").arg(QString::fromUtf8(failure.what())));
            return;
        }
    }
    _connect_mqtt();
}

// --- Presence, publishing, subscribing -------------------------------------------------------------------

void MainWindow::_publish_presence() {
    // Only while a session is open: a presence sent late would claim a presence that has passed.
    if (_mqtt == nullptr || !_mqtt_connected || !_topic_template || !_user || !_device_id) {
        return;
    }
    _mqtt->publish(account_topic(), channel::presence(*_device_id), false);
}

void MainWindow::_request_presence() {
    if (_mqtt == nullptr || !_mqtt_connected || !_topic_template || !_user || !_device_id) {
        return;
    }
    _mqtt->publish(account_topic(), channel::presence_request(*_device_id), false);
}

void MainWindow::_publish(const QString& topic, const QString& payload, bool retain) {
    if (_mqtt != nullptr && !topic.isEmpty()) {
        _mqtt->publish(topic, payload, retain);
    }
}

void MainWindow::_subscribe_topic(const QString& topic) {
    if (_mqtt != nullptr && !topic.isEmpty()) {
        _mqtt->subscribe(topic, 0);
    }
}

void MainWindow::_unsubscribe_topic(const QString& topic) {
    if (_mqtt != nullptr && !topic.isEmpty()) {
        _mqtt->unsubscribe(topic);
    }
}

// --- Routing ---------------------------------------------------------------------------------------------

void MainWindow::_route_mqtt_message(const QString& topic, const QString& text) {
    try {
        const std::optional<QJsonObject> parsed = channel::parse(text);
        if (!parsed) {
            return;
        }
        const QJsonObject& msg = *parsed;
        const QString type = msg.value(QStringLiteral("type")).toString();
        const QString sender = msg.value(QStringLiteral("from")).toString();
        const QString own = own_device_id();
        const QString account = account_topic();

        if (type == QLatin1String("presence")) {
            if (!sender.isEmpty() && sender != own) {
                _device_presence.insert(sender, _now());
            }
            return;
        }
        if (type == QLatin1String("presence_request")) {
            if (sender != own) {
                _publish_presence();
            }
            return;
        }

        QString clip_text;
        if (type == QLatin1String("clipboard")) {
            if (account.isEmpty() || topic != account) {
                return; // other accounts' members share a wormhole topic: never their clipboard
            }
            if (msg.value(QStringLiteral("v")).toInt() == 2 && msg.contains(QStringLiteral("enc"))) {
                std::optional<QByteArray> key;
                try {
                    key = _cfg->get_e2e_key();
                    if (!key) {
                        return; // plaintext mode cannot read it
                    }
                    clip_text = e2e_crypto::decrypt_text(msg.value(QStringLiteral("enc")).toString(), *key);
                } catch (const std::exception& failure) {
                    print_line(QStringLiteral("[E2E] Decrypt failed: ") + QString::fromUtf8(failure.what()));
                    return;
                }
                print_line(
                    QStringLiteral("[E2E] Clipboard received and decrypted (%1 chars)").arg(clip_text.toUcs4().size()));
            } else {
                clip_text = msg.value(QStringLiteral("text")).toString();
            }
        }

        if (sender == own) {
            // The echo of this device's own message: only its clipboard text is shown.
            if (type == QLatin1String("clipboard")) {
                _main_page->last_msg_text->setPlainText(clip_text);
            }
            return;
        }

        if (type == QLatin1String("clipboard")) {
            if (!clip_text.isEmpty()) { // an empty text would wipe the user's clipboard
                _clip_ctrl->on_remote_message(clip_text);
            }
        } else if (type == QLatin1String("file_ack")) {
            _transfer_view->route_file_ack(msg);
        } else if (type == QLatin1String("file_request")) {
            // On a shared topic only a request addressed to this device is taken.
            if (topic == account || msg.value(QStringLiteral("to")).toString() == own) {
                _transfer_view->route_file_request(msg);
            }
        } else if (type == QLatin1String("file_ready")) {
            _transfer_view->route_file_ready(msg);
        }
    } catch (const std::exception& failure) {
        print_line(QStringLiteral("Message dropped: ") + QString::fromUtf8(failure.what()));
    }
}

void MainWindow::_on_remote_clip_received(const QString& text) {
    _main_page->current_clip_text->setPlainText(text);
    _main_page->last_msg_text->setPlainText(text);
}

} // namespace ostrelo
