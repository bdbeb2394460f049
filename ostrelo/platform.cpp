#include "ostrelo/platform.h"

#include <QSysInfo>

namespace ostrelo {

QString platform_code_for(const QString& identifier) {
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

} // namespace ostrelo
