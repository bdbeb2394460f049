/*
 * Builds the line with its newline as UTF-8 first, so one fwrite carries it whole.
 */
#include "ostrelo/diagnostics.h"

#include <cstdio>

namespace ostrelo {

void print_line(const QString& line) {
    const QByteArray bytes = (line + QLatin1Char('\n')).toUtf8();
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stdout);
    std::fflush(stdout);
}

} // namespace ostrelo
