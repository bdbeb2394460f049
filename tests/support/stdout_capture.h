#pragma once

// Collects what the code under test writes to standard output, for checking diagnostic lines.

#include <QByteArray>

#include <cstdio>
#include <unistd.h>

namespace ostrelo::testing {

class StdoutCapture {
public:
    StdoutCapture() {
        std::fflush(stdout);
        _saved = dup(STDOUT_FILENO);
        _file = std::tmpfile();
        dup2(fileno(_file), STDOUT_FILENO);
    }
    ~StdoutCapture() {
        restore();
        std::fclose(_file);
    }
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;

    // Everything written so far; ends the capture.
    QByteArray text() {
        restore();
        std::rewind(_file);
        QByteArray out;
        char buffer[4096];
        size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, _file)) > 0) {
            out.append(buffer, static_cast<qsizetype>(n));
        }
        return out;
    }

private:
    void restore() {
        if (_saved >= 0) {
            std::fflush(stdout);
            dup2(_saved, STDOUT_FILENO);
            close(_saved);
            _saved = -1;
        }
    }
    int _saved = -1;
    std::FILE* _file = nullptr;
};

} // namespace ostrelo::testing
