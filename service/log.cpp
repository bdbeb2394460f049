/*
 * Builds the complete line first, then writes and flushes it under one mutex shared by all
 * callers, so lines from different threads never interleave.
 */
#include "service/log.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace ostrelo::service {

void log_line(std::string_view area, std::string_view text) {
    static std::mutex mutex;
    std::string line;
    line.reserve(area.size() + text.size() + 4);
    line += '[';
    line += area;
    line += "] ";
    line += text;
    line += '\n';
    std::lock_guard lock(mutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

} // namespace ostrelo::service
