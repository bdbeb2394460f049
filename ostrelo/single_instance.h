#pragma once

// One instance per user: the first start holds a lock file and listens on a local socket; a later start
// finds the lock taken, sends "ACTIVATE" over the socket and ends. Everything here runs on the GUI
// thread (the lock is taken before the application object exists).
//
// On Linux both the lock file and the socket live in the per-user runtime folder and the socket is
// restricted to its owner, so one user's instance can neither block nor be activated by another's.

#include <QObject>
#include <QString>

#include <memory>

class QLocalServer;
class QLockFile;

namespace ostrelo {

inline constexpr auto LOCK_NAME = "ostrelo_single_instance";
inline constexpr auto ACTIVATE_MESSAGE = "ACTIVATE";

QString lock_file_path(const QString& lock_name = QString::fromLatin1(LOCK_NAME));
QString instance_socket_name(const QString& lock_name = QString::fromLatin1(LOCK_NAME));

// Takes the instance lock, waiting at most 100 ms; a lock left by a process that no longer runs is
// taken over. Returns the held lock, or null when another running instance holds it.
std::unique_ptr<QLockFile> acquire_instance_lock(const QString& lock_name = QString::fromLatin1(LOCK_NAME));

// Second instance: sends "ACTIVATE" to the running one, waiting at most 500 ms for the connection.
// Does nothing visible when no instance answers.
void notify_running_instance(const QString& lock_name = QString::fromLatin1(LOCK_NAME));

// First instance: listens for hand-overs and emits activate_requested for each exact "ACTIVATE".
class ActivationServer : public QObject {
    Q_OBJECT
public:
    explicit ActivationServer(QObject* parent = nullptr);
    ~ActivationServer() override;

    // Clears a socket left by a crashed instance, then listens. False when listening failed; the
    // instance then simply runs without hand-over.
    bool listen(const QString& lock_name = QString::fromLatin1(LOCK_NAME));

Q_SIGNALS:
    void activate_requested();

private:
    void _handle_connection();

    QLocalServer* _server;
};

} // namespace ostrelo
