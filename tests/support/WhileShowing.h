#pragma once

#include <QTest>
#include <QTimer>
#include <QWidget>

// Runs `act` on the window of `form` inside its modal loop, once the window
// is up, modal and active; `show` starts the showing. A window that `act`
// leaves open (after a failed check, say) is hidden so that the test cannot
// hang; that counts as a failure.
template <typename Form, typename Act, typename Show>
void whileShowing(Form& form, Act act, Show show) {
    bool ran = false;
    QTimer::singleShot(0, [&] {
        auto* w = form.window();
        [&] {
            QVERIFY(w);
            QVERIFY(w->isModal());
            QVERIFY(QTest::qWaitForWindowActive(w));
            act(*w);
        }();
        ran = true;
        if (form.window() && form.window()->isVisible()) {
            form.window()->hide();
            QFAIL("the dialog was still open after the test's actions");
        }
    });
    show();
    QVERIFY(ran);
}

// The same, shown by the form itself.
template <typename Form, typename Act>
void whileShowing(Form& form, Act act) {
    whileShowing(form, act, [&form] { form.Show(); });
}
