#pragma once

#include <QEventLoop>
#include <QObject>

namespace talvex {

// Runs the event loop until the main window has ended every operation
// started (its idle() signal): the unit's thread has made its calls and
// the window shows what they led to. No time bound of its own; a window
// that never gets there is the test's timeout.
template <class Window>
void untilIdle(Window& window) {
    if (window.isIdle())
        return;
    QEventLoop loop;
    QObject::connect(&window, &Window::idle, &loop, &QEventLoop::quit);
    loop.exec();
}

}  // namespace talvex
