#include "ostrelo/platform.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QSysInfo>

#include <algorithm>
#include <stdexcept>

#if defined(Q_OS_UNIX)
#include <pwd.h>
#include <unistd.h>
#endif

namespace ostrelo {

QString platform_code_for(const QString& identifier) {
    // Matches at the start only, so "darwin" is not caught by the "win" test although it contains
    // those letters.
    const auto starts = [&identifier](const char* prefix) { return identifier.startsWith(QLatin1String(prefix)); };
    if (starts("win") || starts("cygwin") || starts("msys")) {
        return QStringLiteral("win32");
    }
    if (starts("darwin") || starts("os2emx")) {
        return QStringLiteral("darwin");
    }
    if (starts("linux")) {
        return QStringLiteral("linux");
    }
    return QStringLiteral("other");
}

QString _detect_platform() {
#if defined(Q_OS_WIN)
    return platform_code_for(QStringLiteral("win32"));
#elif defined(Q_OS_DARWIN)
    return platform_code_for(QStringLiteral("darwin"));
#else
    // "linux" on Linux; other kernels ("freebsd" …) map to "other".
    return platform_code_for(QSysInfo::kernelType());
#endif
}

QString default_device_name(const QString& host, const QString& login, const QStringList& taken) {
    const QString base = host.trimmed();
    if (base.isEmpty()) {
        return {};
    }
    const auto is_taken = [&taken](const QString& name) {
        return std::any_of(taken.begin(), taken.end(), [&name](const QString& other) {
            return other.trimmed().compare(name, Qt::CaseInsensitive) == 0;
        });
    };
    if (!is_taken(base)) {
        return base;
    }
    const QString with_login = QStringLiteral("%1 (%2)").arg(base, login.trimmed());
    if (!login.trimmed().isEmpty() && !is_taken(with_login)) {
        return with_login;
    }
    for (int number = 2;; ++number) {
        const QString numbered = QStringLiteral("%1 %2").arg(base).arg(number);
        if (!is_taken(numbered)) {
            return numbered;
        }
    }
}

QString login_name() {
#if defined(Q_OS_UNIX)
    if (const passwd* entry = getpwuid(getuid()); entry != nullptr && entry->pw_name != nullptr) {
        return QString::fromLocal8Bit(entry->pw_name);
    }
#endif
    return qEnvironmentVariable("USER", qEnvironmentVariable("USERNAME"));
}

QString autostart_file() {
    QString config_home = qEnvironmentVariable("XDG_CONFIG_HOME");
    // A relative value is invalid and is ignored, as XDG base directories require.
    if (config_home.isEmpty() || QDir::isRelativePath(config_home)) {
        config_home = QDir::homePath() + QStringLiteral("/.config");
    }
    return config_home + QStringLiteral("/autostart/app.ostrelo.Ostrelo.desktop");
}

// Looks only at existence and does not read the entry, so one written for another program path
// counts too.
bool autostart_enabled() {
    return QFileInfo::exists(autostart_file());
}

namespace {

// The environment that points the program at its service; kept in the autostart entry.
const char* const AUTOSTART_ENVIRONMENT[] = {"OSTRELO_API_BASE_URL", "OSTRELO_CA_FILE"};

// One Exec= argument (a path, or NAME=value): quoted when it holds characters the launcher would split
// on or expand, then with backslashes doubled for the desktop file's string escaping.
QString exec_argument(const QString& path) {
    static const QString reserved = QStringLiteral(" \t\n\"'\\><~|&;$*?#()`=%");
    bool quote = false;
    for (const QChar c : path) {
        quote = quote || reserved.contains(c);
    }
    QString argument = path;
    if (quote) {
        QString escaped;
        for (const QChar c : path) {
            // Inside double quotes these four characters still need a backslash of their own.
            if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') || c == QLatin1Char('\\')) {
                escaped += QLatin1Char('\\');
            }
            escaped += c;
        }
        argument = QLatin1Char('"') + escaped + QLatin1Char('"');
    }
    // Has to follow the quoting step, so that the backslashes added there are doubled too: $
    // becomes \$ and then \\$, while a single backslash in the path ends up as four.
    argument.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
    // A literal percent sign is written twice so that it is not taken for a field code.
    argument.replace(QLatin1Char('%'), QStringLiteral("%%"));
    return argument;
}

} // namespace

void set_autostart(bool enabled) {
    const QString path = autostart_file();
    if (!enabled) {
        QFile file(path);
        if (file.exists() && !file.remove()) {
            throw std::runtime_error("Could not remove " + path.toStdString() + ": " +
                                     file.errorString().toStdString());
        }
        return;
    }
    const QString dir = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(dir)) {
        throw std::runtime_error("Could not create the folder " + dir.toStdString());
    }
    // The program as it was started: with the service it was pointed at (a local service's address and CA
    // file), or a start at log-in would look for the default service instead.
    QStringList command;
    for (const char* name : AUTOSTART_ENVIRONMENT) {
        QString value = qEnvironmentVariable(name);
        if (value.isEmpty()) {
            continue;
        }
        if (qstrcmp(name, "OSTRELO_CA_FILE") == 0) {
            value = QFileInfo(value).absoluteFilePath(); // the session starts it elsewhere
        }
        command << exec_argument(QString::fromLatin1(name) + QLatin1Char('=') + value);
    }
    if (!command.isEmpty()) {
        command.prepend(QStringLiteral("env"));
    }
    command << exec_argument(QCoreApplication::applicationFilePath());
    const QString entry = QStringLiteral("[Desktop Entry]\n"
                                         "Type=Application\n"
                                         "Name=Ostrelo\n"
                                         "Comment=Keep clipboard text in step across your devices\n"
                                         "Exec=%1\n"
                                         "Icon=app.ostrelo.Ostrelo\n"
                                         "Terminal=false\n"
                                         "X-GNOME-Autostart-enabled=true\n")
                              .arg(command.join(QLatin1Char(' ')));
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(entry.toUtf8()) < 0 || !file.commit()) {
        throw std::runtime_error("Could not write " + path.toStdString() + ": " + file.errorString().toStdString());
    }
}

} // namespace ostrelo
