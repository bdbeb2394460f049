#pragma once

// The wait cursor for as long as a user-initiated service call blocks the window. GUI thread only.

#include <QCursor>
#include <QGuiApplication>

namespace ostrelo {

class WaitCursor {
public:
    WaitCursor() { QGuiApplication::setOverrideCursor(Qt::WaitCursor); }
    ~WaitCursor() { QGuiApplication::restoreOverrideCursor(); }
    WaitCursor(const WaitCursor&) = delete;
    WaitCursor& operator=(const WaitCursor&) = delete;
};

// The normal cursor for as long as a box or dialog is open, even when it opens inside a WaitCursor's scope
// (a result box of the call that waits): the user is asked to act, nothing is waited for.
class NormalCursor {
public:
    NormalCursor() : _pushed(QGuiApplication::overrideCursor() != nullptr) {
        if (_pushed) {
            QGuiApplication::setOverrideCursor(Qt::ArrowCursor);
        }
    }
    ~NormalCursor() {
        if (_pushed) {
            QGuiApplication::restoreOverrideCursor();
        }
    }
    NormalCursor(const NormalCursor&) = delete;
    NormalCursor& operator=(const NormalCursor&) = delete;

private:
    bool _pushed;
};

} // namespace ostrelo
