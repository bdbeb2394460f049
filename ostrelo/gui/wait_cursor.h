#pragma once

// The wait cursor for as long as a user-initiated service call blocks the window. GUI thread only.

#include <QGuiApplication>

namespace ostrelo {

class WaitCursor {
public:
    WaitCursor() { QGuiApplication::setOverrideCursor(Qt::WaitCursor); }
    ~WaitCursor() { QGuiApplication::restoreOverrideCursor(); }
    WaitCursor(const WaitCursor&) = delete;
    WaitCursor& operator=(const WaitCursor&) = delete;
};

} // namespace ostrelo
