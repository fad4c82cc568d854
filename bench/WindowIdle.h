#pragma once

#include <QEventLoop>
#include <QObject>

namespace talvex::bench {

// Runs the event loop until the window has ended every operation started:
// a click's unit calls run on the window's unit thread, and what they show
// comes back through the event loop.
template <class Window>
void untilIdle(Window& window) {
    if (window.isIdle())
        return;
    QEventLoop loop;
    QObject::connect(&window, &Window::idle, &loop, &QEventLoop::quit);
    loop.exec();
}

}  // namespace talvex::bench
