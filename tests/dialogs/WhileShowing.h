#pragma once

#include <QTest>
#include <QTimer>
#include <QWidget>

// Shows `form` modally and runs `act` on its window inside the modal loop,
// once the window is up and active. A window that `act` leaves open (after
// a failed check, say) is hidden so that the test cannot hang; that counts
// as a failure.
template <typename Form, typename Act>
void whileShowing(Form& form, Act act) {
    bool ran = false;
    QTimer::singleShot(0, [&] {
        auto* w = form.window();
        [&] {
            QVERIFY(w);
            QVERIFY(QTest::qWaitForWindowActive(w));
            act(*w);
        }();
        ran = true;
        if (form.window() && form.window()->isVisible()) {
            form.window()->hide();
            QFAIL("the dialog was still open after the test's actions");
        }
    });
    form.Show();
    QVERIFY(ran);
}
