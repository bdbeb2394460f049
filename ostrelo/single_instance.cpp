#include "ostrelo/single_instance.h"

#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QStandardPaths>

namespace ostrelo {
namespace {

constexpr int STALE_LOCK_MS = 30;
constexpr int LOCK_WAIT_MS = 100;
constexpr int HANDOVER_WAIT_MS = 500;

// Where the lock file and socket live. Qt's temporary folder is the shared /tmp on Linux, so there the
// per-user runtime folder (XDG_RUNTIME_DIR, owner-only) is used instead.
QString instance_folder() {
#if defined(Q_OS_LINUX)
    QString folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (!folder.isEmpty()) {
        QDir().mkpath(folder);
        return folder;
    }
#endif
    return QStandardPaths::writableLocation(QStandardPaths::TempLocation);
}

} // namespace

QString lock_file_path(const QString& lock_name) {
    return instance_folder() + QLatin1Char('/') + lock_name + ".lock";
}

QString instance_socket_name(const QString& lock_name) {
#if defined(Q_OS_LINUX)
    // A full path puts the socket file in the per-user folder instead of /tmp.
    return instance_folder() + QLatin1Char('/') + lock_name + "_socket";
#else
    return lock_name + "_socket";
#endif
}

std::unique_ptr<QLockFile> acquire_instance_lock(const QString& lock_name) {
    auto lock = std::make_unique<QLockFile>(lock_file_path(lock_name));
    // A lock whose owner died is stale at once; a living owner keeps it held however old it is.
    lock->setStaleLockTime(STALE_LOCK_MS);
    if (!lock->tryLock(LOCK_WAIT_MS)) {
        return nullptr;
    }
    return lock;
}

void notify_running_instance(const QString& lock_name) {
    QLocalSocket socket;
    socket.connectToServer(instance_socket_name(lock_name), QIODevice::WriteOnly);
    if (!socket.waitForConnected(HANDOVER_WAIT_MS)) {
        return;
    }
    socket.write(ACTIVATE_MESSAGE);
    socket.flush();
    socket.disconnectFromServer();
    if (socket.state() != QLocalSocket::UnconnectedState) {
        socket.waitForDisconnected(HANDOVER_WAIT_MS);
    }
}

ActivationServer::ActivationServer(QObject* parent) : QObject(parent), _server(new QLocalServer(this)) {
    _server->setSocketOptions(QLocalServer::UserAccessOption);
    QObject::connect(_server, &QLocalServer::newConnection, this, &ActivationServer::_handle_connection);
}

ActivationServer::~ActivationServer() = default;

bool ActivationServer::listen(const QString& lock_name) {
    const QString name = instance_socket_name(lock_name);
    QLocalServer::removeServer(name);
    return _server->listen(name);
}

void ActivationServer::_handle_connection() {
    while (QLocalSocket* connection = _server->nextPendingConnection()) {
        // Blocks the GUI thread for at most 500 ms; only the exact message counts, whatever else arrives.
        bool activate = false;
        if (connection->bytesAvailable() > 0 || connection->waitForReadyRead(HANDOVER_WAIT_MS)) {
            activate = connection->readAll() == ACTIVATE_MESSAGE;
        }
        connection->disconnectFromServer();
        connection->deleteLater();
        if (activate) {
            Q_EMIT activate_requested();
        }
    }
}

} // namespace ostrelo
