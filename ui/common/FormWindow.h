#pragma once

#include <QPointer>

#include <utility>

namespace talvex {

// The window of a form object for one showing. The form lives for the run
// and keeps its public fields; its window is built afresh at each showing
// and torn down after use. Guarded: an owner that goes first, or a window
// that deletes itself on closing, leaves no dangling pointer.
template <class Window>
class FormWindow {
public:
    FormWindow() = default;
    FormWindow(const FormWindow&) = delete;
    FormWindow& operator=(const FormWindow&) = delete;
    ~FormWindow() { unload(); }

    // Tears down the window of an earlier showing and builds a new one.
    template <class... Args>
    Window* load(Args&&... args) {
        unload();
        window_ = new Window(std::forward<Args>(args)...);
        return window_.data();
    }
    // Harmless when not loaded.
    void unload() { delete window_.data(); }
    // The window while loaded, else nullptr.
    Window* get() const { return window_.data(); }

private:
    QPointer<Window> window_;
};

}  // namespace talvex
