/*
 * Keeps one wormhole's state on the controller's own thread and hands every service call to a
 * worker. Create and join share _request, which takes the password, runs the call with a separate
 * client and brings the answer back through the relay, where it is checked before _activate stores
 * it and starts both timers. From then on one timer polls the members and the other checks the
 * expiry. Leaving and expiring both end in _deactivate, which clears the state and stops the
 * timers. Worker code touches the controller only through the relay.
 */
#include "ostrelo/controllers/wormhole.h"

#include "ostrelo/api_client.h"
#include "ostrelo/config.h"
#include "ostrelo/file_transfer_manager.h"
#include "ostrelo/thread_relay.h"
#include "ostrelo/workers.h"

#include <QJsonObject>
#include <QRegularExpression>
#include <QTimer>

namespace ostrelo {

std::optional<QDateTime> parse_iso8601(const QString& text) {
    static const QRegularExpression pattern(QStringLiteral(
        R"(^(\d{4})-(\d{2})-(\d{2})[Tt ](\d{2}):(\d{2})(?::(\d{2})(?:[.,](\d+))?)?(?:([Zz])|([+-])(\d{2})(?::?(\d{2}))?)?$)"));
    const QRegularExpressionMatch match = pattern.match(text.trimmed());
    if (!match.hasMatch()) {
        return std::nullopt;
    }
    // A group that took no part in the match is an empty string and reads as 0, so "12:34" gets
    // second 0 and "+02" gets offset minute 0.
    const auto number = [&match](int group) { return match.captured(group).toInt(); };
    const QDate date(number(1), number(2), number(3));
    // Digits beyond milliseconds are dropped, not rounded.
    const int milliseconds = match.captured(7).left(3).leftJustified(3, QLatin1Char('0')).toInt();
    const QTime time(number(4), number(5), number(6), milliseconds);
    // The pattern checks only digit counts; month 13, 30 February, 24:00 and second 60 are turned
    // away here.
    if (!date.isValid() || !time.isValid()) {
        return std::nullopt;
    }
    QDateTime instant(date, time, Qt::UTC);
    if (!match.captured(9).isEmpty()) {
        const int hours = number(10);
        const int minutes = number(11);
        if (hours > 23 || minutes > 59) {
            return std::nullopt;
        }
        // The fields were read as if UTC, so the offset is taken off again: 12:34:56+02:00 gives
        // 7200 and becomes 10:34:56 UTC, while -02:00 gives -7200 and becomes 14:34:56.
        const int offset = (hours * 3600 + minutes * 60) * (match.captured(9) == QLatin1String("-") ? -1 : 1);
        instant = instant.addSecs(-offset);
    }
    return instant;
}

WormholeController::WormholeController(APIClient* api, ConfigManager* config, QObject* parent)
    : QObject(parent), _api(api), _config(config), _member_timer(new QTimer(this)), _expiry_timer(new QTimer(this)),
      _clock([] { return QDateTime::currentDateTimeUtc(); }),
      _poll_relay(std::make_shared<ThreadRelay<WormholeController>>(this)) {
    _member_timer->setInterval(WH_TIMER_INTERVAL);
    _expiry_timer->setInterval(EXPIRY_TIMER_INTERVAL);
    QObject::connect(_member_timer, &QTimer::timeout, this, &WormholeController::poll_members);
    QObject::connect(_expiry_timer, &QTimer::timeout, this, &WormholeController::check_expiry);
}

// A poll that answers after destruction posts nothing.
WormholeController::~WormholeController() {
    _poll_relay->cut();
}

// Throws rather than returning an empty password: _request turns that into the error signal, while
// leave skips the service call and still ends the wormhole locally.
QString WormholeController::_mqtt_password() const {
    const auto creds = _config->get_mqtt_creds();
    if (!creds) {
        throw ApiError("MQTT credentials missing; please sign in again");
    }
    return creds->password;
}

// A missing key or a value of another type fails the string checks, and a non-string expiry reads
// as empty text, which does not parse. Only members may be absent; it then becomes an empty list.
WormholeController::Answer WormholeController::_read_answer(const QJsonObject& answer) {
    const QJsonValue id = answer.value(QStringLiteral("wormhole_id"));
    const QJsonValue topic = answer.value(QStringLiteral("topic"));
    if (!id.isString() || id.toString().isEmpty()) {
        throw ApiError("The service's wormhole answer has no wormhole id");
    }
    if (!topic.isString() || topic.toString().isEmpty()) {
        throw ApiError("The service's wormhole answer has no topic");
    }
    const auto expiry = parse_iso8601(answer.value(QStringLiteral("expires_at")).toString());
    if (!expiry) {
        throw ApiError("The service's wormhole answer has no valid expiry time");
    }
    return Answer{id.toString(), topic.toString(), *expiry, answer.value(QStringLiteral("members")).toArray()};
}

void WormholeController::_request(Call call, std::function<void(WormholeController*, const Answer&)> done) {
    if (_busy) {
        return;
    }
    QString password;
    try {
        password = _mqtt_password();
    } catch (const std::exception& failure) {
        Q_EMIT error(QString::fromUtf8(failure.what()));
        return;
    }
    // Set only once the password is there, so the early return above cannot leave the controller
    // busy. From here every path must reach finish, the one place that clears the flag.
    _busy = true;
    Q_EMIT busy_changed(true);
    // Holds the relay and not `this`, because it runs on the worker, which may outlast the
    // controller.
    const auto finish = [relay = _poll_relay, done](std::optional<QJsonObject> answer, QString failure) {
        relay->post([answer, failure, done](WormholeController* controller) {
            // Cleared before the outcome is reported, so a slot on created, joined or error can
            // start the next call straight away.
            controller->_busy = false;
            Q_EMIT controller->busy_changed(false);
            try {
                if (!answer) {
                    throw std::runtime_error(failure.toStdString());
                }
                done(controller, _read_answer(*answer));
            } catch (const std::exception& error) {
                Q_EMIT controller->error(QString::fromUtf8(error.what()));
            }
        });
    };
    try {
        // The settings are copied here, on the calling thread; the worker builds its client from
        // that copy and never uses `_api`.
        Workers::instance().start("wormhole call", [call, password, finish, settings = _api->settings()] {
            std::optional<QJsonObject> answer;
            QString failure;
            try {
                APIClient api(settings);
                answer = call(api, password);
            } catch (const std::exception& error) {
                failure = QString::fromUtf8(error.what());
            }
            finish(answer, failure);
        });
    } catch (const std::exception& failure) {
        // No worker started, so the failure takes the same way back and the busy flag is still
        // cleared.
        finish(std::nullopt, QString::fromLocal8Bit(failure.what()));
    }
}

void WormholeController::create(const QString& username, const QString& device_id, int ttl_minutes) {
    _request(
        [username, device_id, ttl_minutes](APIClient& api, const QString& password) {
            return api.create_wormhole(username, password, device_id, ttl_minutes);
        },
        [username, device_id](WormholeController* controller, const Answer& answer) {
            // Activating first means subscribe_topic goes out before created, and slots on created
            // already find active() true.
            controller->_activate(username, device_id, answer);
            Q_EMIT controller->created(answer.wormhole_id, answer.topic, answer.members, answer.expiry);
        });
}

void WormholeController::join(const QString& username, const QString& device_id, const QString& wormhole_id) {
    _request(
        [username, device_id, wormhole_id](APIClient& api, const QString& password) {
            return api.join_wormhole(username, password, wormhole_id, device_id);
        },
        [username, device_id](WormholeController* controller, const Answer& answer) {
            controller->_activate(username, device_id, answer);
            Q_EMIT controller->joined(answer.wormhole_id, answer.topic, answer.members, answer.expiry);
        });
}

void WormholeController::_activate(const QString& username, const QString& device_id, const Answer& answer) {
    _username = username;
    _device_id = device_id;
    _wormhole_id = answer.wormhole_id;
    _topic = answer.topic;
    _expires_at = answer.expiry;
    Q_EMIT subscribe_topic(answer.topic);
    _member_timer->start();
    _expiry_timer->start();
}

// Emits nothing and forgets the topic, so callers copy the topic first and signal afterwards.
// `_poll_in_flight` stays as it is: a poll under way clears it when its answer arrives.
void WormholeController::_deactivate() {
    _wormhole_id.reset();
    _topic.reset();
    _expires_at.reset();
    _member_timer->stop();
    _expiry_timer->stop();
    _poll_calls.reset(); // its connection closes once a poll under way has ended
    _poll_calls_for.clear();
}

void WormholeController::leave() {
    if (!active()) {
        return;
    }
    // Leaving goes on here at once, whatever the service says; the service hears of it from a worker.
    try {
        // The captures are evaluated here, before _deactivate empties `_wormhole_id`. A missing
        // password throws at this point too and ends in the outer catch.
        Workers::instance().start("wormhole leave",
                                  [username = _username, password = _mqtt_password(), wormhole_id = *_wormhole_id,
                                   device_id = _device_id, settings = _api->settings()] {
                                      try {
                                          APIClient api(settings);
                                          api.leave_wormhole(username, password, wormhole_id, device_id);
                                      } catch (const std::exception&) {
                                      }
                                  });
    } catch (const std::exception&) {
    }
    const std::optional<QString> topic = _topic;
    _deactivate();
    if (topic) {
        Q_EMIT unsubscribe_topic(*topic);
    }
    Q_EMIT left();
}

void WormholeController::poll_members() {
    if (!active() || _poll_in_flight) {
        return;
    }
    _poll_in_flight = true;
    // The worker owns everything it uses: the GUI's API client and store are not for other threads. One
    // worker runs every poll of a wormhole on one kept connection and reads the login once.
    const QString username = _username;
    const QString wormhole_id = *_wormhole_id;
    try {
        if (!_poller) {
            _poller = std::make_unique<SerialWorker>("wormhole members");
        }
        if (!_poll_calls || _poll_calls_for != wormhole_id) {
            _poll_calls = std::make_shared<PeriodicCalls>(_config->profile(), _api->base_url());
            _poll_calls_for = wormhole_id;
        }
        // The job shares ownership of the calls object, so leaving in the middle of a poll does
        // not destroy it under the worker.
        _poller->post([relay = _poll_relay, calls = _poll_calls, username, wormhole_id] {
            std::optional<QJsonArray> members;
            try {
                const auto creds = calls->store().get_mqtt_creds();
                if (creds) {
                    members = calls->api().get_wormhole_members(username, creds->password, wormhole_id);
                }
            } catch (const std::exception&) {
                // the last list stays on screen; only the countdown ends a wormhole
            }
            // Posted after a failure or missing login as well, with no list, since this answer is
            // what allows the next poll.
            relay->post([wormhole_id, members](WormholeController* controller) {
                controller->_on_members(wormhole_id, members);
            });
        });
    } catch (const std::exception&) {
        _poll_in_flight = false; // no thread now; the next tick tries again
    }
}

void WormholeController::_on_members(const QString& wormhole_id, const std::optional<QJsonArray>& members) {
    // Cleared before the id check, as a stale answer must also free the next poll.
    _poll_in_flight = false;
    // An answer for a wormhole that was left (or replaced) while it was on its way is dropped.
    if (members && _wormhole_id == wormhole_id) {
        Q_EMIT members_updated(*members);
    }
}

void WormholeController::check_expiry() {
    if (!_expires_at) {
        return;
    }
    // Whole seconds, rounded toward zero: less than a second left counts as expired.
    const qint64 remaining = _clock().msecsTo(*_expires_at) / 1000;
    // With 1999 ms left this is 1 and a tick goes out; with 999 ms it is 0 and the wormhole ends.
    // Expiry is noticed only when a check runs, and the service is not told.
    if (remaining <= 0) {
        _expiry_timer->stop();
        const std::optional<QString> topic = _topic;
        _deactivate();
        Q_EMIT unsubscribe_topic(topic.value_or(QString()));
        Q_EMIT expired();
        return;
    }
    Q_EMIT expiry_tick(static_cast<int>(remaining));
}

} // namespace ostrelo
