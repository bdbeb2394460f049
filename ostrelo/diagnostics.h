#pragma once

// Diagnostics are single lines on standard output ("[E2E] …", "[LAN] …", "⚠️ …"); no levels, no log file.
// Safe from any thread: each line is written whole.

#include <QString>

namespace ostrelo {

void print_line(const QString& line);

} // namespace ostrelo
