#pragma once

#include <QObject>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include <functional>

// Runs `act` on the window of `form` inside its modal loop, once the window
// is up, modal and active; `show` starts the showing, and returns when it
// is over (a dialog the main window opens after a unit step: trigger, then
// wait until the window is idle). A window that `act` leaves open (after a
// failed check, say) is hidden so that the test cannot hang; that counts as
// a failure.
template <typename Form, typename Act, typename Show>
void whileShowing(Form& form, Act act, Show show) {
    bool ran = false;
    QObject guard;  // no look outlives the showing
    std::function<void()> look;
    look = [&] {
        auto* w = form.window();
        if (!w || !w->isVisible()) {
            // Not up yet: the window opens it when its operation gets there.
            QTimer::singleShot(10, &guard, look);
            return;
        }
        [&] {
            QVERIFY(w->isModal());
            QVERIFY(QTest::qWaitForWindowActive(w));
            act(*w);
        }();
        ran = true;
        if (form.window() && form.window()->isVisible()) {
            form.window()->hide();
            QFAIL("the dialog was still open after the test's actions");
        }
    };
    QTimer::singleShot(0, &guard, look);
    show();
    QVERIFY(ran);
}

// The same, shown by the form itself.
template <typename Form, typename Act>
void whileShowing(Form& form, Act act) {
    whileShowing(form, act, [&form] { form.Show(); });
}
