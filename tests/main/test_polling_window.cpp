// Polling in the real window with the Modbus control against the in-process
// simulator: a hung unit never holds the window and its ticks do not pile
// up, a slow unit never makes ticks pile up, and switching polling off takes
// effect at once.
#include "core/EnvSettings.h"
#include "core/UnitError.h"
#include "device/ModbusUnitControl.h"
#include "sim/UnitSimulator.h"
#include "tests/support/TimersDue.h"
#include "tests/support/UntilIdle.h"
#include "ui/dialogs/FrmSetEnv.h"
#include "ui/main/FrmMain.h"

#include <QAction>
#include <QElapsedTimer>
#include <QLabel>
#include <QTimer>
#include <QtTest>

#include <algorithm>
#include <memory>
#include <mutex>

using namespace talvex;

namespace {

// What the window's acquisitions met, in the order they happened. The
// acquisitions run on the unit's thread and the zero-timers on the
// window's, so every member is read and written under the lock.
struct Record {
    QElapsedTimer clock;
    mutable std::mutex mutex;
    QStringList events;          // "acquisition", or "zero" when a zero-timer ran
    QList<qint32> errors;        // GetBin's error number per acquisition, 0 if none
    QList<qint64> zeroWaitsMs;   // per acquisition: how long its zero-timer waited, -1 until it ran
    QObject guard;               // a zero-timer still pending goes with the record
    int acquisitions() const {
        const std::lock_guard lock(mutex);
        return int(errors.size());
    }
    template <class Read>
    auto read(Read r) const {
        const std::lock_guard lock(mutex);
        return r(*this);
    }
};

// The Modbus control, noting each acquisition at its GetBin and posting a
// zero-timer to the window's thread there, which runs as soon as that
// thread is free.
class RecordingControl : public ModbusUnitControl {
public:
    explicit RecordingControl(Record& r) : r_(r) {}
    QVariant GetBin() override {
        Record* r = &r_;
        int index = 0;
        {
            const std::lock_guard lock(r_.mutex);
            r_.events << QStringLiteral("acquisition");
            index = int(r_.zeroWaitsMs.size());
            r_.zeroWaitsMs << -1;
        }
        const qint64 posted = r_.clock.elapsed();
        QMetaObject::invokeMethod(
            &r->guard,
            [r, posted, index] {
                const std::lock_guard lock(r->mutex);
                r->events << QStringLiteral("zero");
                r->zeroWaitsMs[index] = r->clock.elapsed() - posted;
            },
            Qt::QueuedConnection);
        try {
            const QVariant v = ModbusUnitControl::GetBin();
            note(0);
            return v;
        } catch (const UnitError& e) {
            note(e.number());
            throw;
        }
    }

private:
    void note(qint32 error) {
        const std::lock_guard lock(r_.mutex);
        r_.errors << error;
    }

    Record& r_;
};

}  // namespace

class TestPollingWindow : public QObject {
    Q_OBJECT

    bool open(SimOptions options, qint32 timeOutMs, int intervalMs) {
        options.port = 0;
        sim_ = std::make_unique<UnitSimulator>(options);
        sim_->start();
        env_ = EnvSettings{QStringLiteral("127.0.0.1"), sim_->port(), 1, timeOutMs};
        rec_ = std::make_unique<Record>();
        rec_->clock.start();
        w_ = std::make_unique<FrmMain>(std::make_unique<RecordingControl>(*rec_), env_, setEnv_);
        w_->show();
        if (!QTest::qWaitForWindowExposed(w_.get()))
            return false;
        w_->mnuSetupTimer->trigger();
        // Polling at 1 s, then the same timer at a test's pace.
        w_->setTimerInterval(intervalMs);
        return w_->tmrDateGet().isActive();
    }

    // Each zero-timer posted during an acquisition ran before the next one
    // started: ticks never crowd out the rest of the event loop.
    static bool loopRanBetweenAcquisitions(const QStringList& events) {
        for (qsizetype i = 1; i < events.size(); ++i)
            if (events[i] == QLatin1String("acquisition") && events[i - 1] == QLatin1String("acquisition"))
                return false;
        return true;
    }

    // Switching polling off: the timer stops at once and no tick that fell
    // due before is delivered afterwards.
    void switchOffTakesEffectAtOnce(int intervalMs) {
        w_->mnuSetupTimer->trigger();
        QVERIFY(!w_->mnuSetupTimer->isChecked());
        QVERIFY(!w_->tmrDateGet().isActive());
        untilIdle(*w_);  // an acquisition under way at the switch-off ends
        const int before = rec_->acquisitions();
        QVERIFY(runTimersDueWithin(intervalMs));
        QCOMPARE(rec_->acquisitions(), before);
    }

private slots:
    void cleanup() {
        w_.reset();  // the window and its control first, while the simulator runs
        sim_.reset();
        rec_.reset();
    }

    // The first acquisition waits out the timeout on the unit's thread; the
    // window's stays free (every zero-timer ran before the next acquisition
    // began), the ticks meanwhile leave one acquisition waiting, and the
    // control's own probing answers the rest at once.
    void hungUnitNeverHoldsTheWindow() {
        const qint32 timeOutMs = 1500;
        const int intervalMs = 30;
        SimOptions o;
        o.fault = {.kind = SimFault::Kind::NoAnswer};
        QVERIFY(open(o, timeOutMs, intervalMs));
        QTRY_VERIFY_WITH_TIMEOUT(rec_->acquisitions() >= 12, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(!rec_->read([](const Record& r) { return r.zeroWaitsMs.contains(-1); }), 5000);

        const QList<qint32> errors = rec_->read([](const Record& r) { return r.errors; });
        QCOMPARE(errors.first(), err::Timeout);
        for (qsizetype i = 1; i < errors.size(); ++i)
            QCOMPARE(errors[i], err::Retrying);
        QTRY_VERIFY2(w_->statusText().contains(QStringLiteral("再試行中")), qPrintable(w_->statusText()));
        QVERIFY(loopRanBetweenAcquisitions(rec_->read([](const Record& r) { return r.events; })));

        switchOffTakesEffectAtOnce(intervalMs);
    }

    void slowUnitNeverMakesTicksPileUp() {
        const int intervalMs = 20;
        SimOptions o;
        o.delayMs = 5 * intervalMs;
        o.analog[0] = 4321;
        QVERIFY(open(o, 2000, intervalMs));
        QTRY_VERIFY_WITH_TIMEOUT(rec_->acquisitions() >= 4, 5000);

        // The unit is fast again. Had the ticks missed meanwhile been kept,
        // they would now run back to back.
        sim_->setDelayMs(0);
        QTRY_VERIFY_WITH_TIMEOUT(rec_->read([](const Record& r) { return r.zeroWaitsMs.last() >= 0; }), 5000);
        const int before = rec_->acquisitions();
        QElapsedTimer since;
        since.start();
        QTest::qWait(10 * intervalMs);
        const int ran = rec_->acquisitions() - before;
        QVERIFY2(ran <= since.elapsed() / intervalMs + 2,
                 qPrintable(QStringLiteral("%1 acquisitions in %2 ms").arg(ran).arg(since.elapsed())));

        for (qint32 e : rec_->read([](const Record& r) { return r.errors; }))
            QCOMPARE(e, 0);
        QVERIFY(loopRanBetweenAcquisitions(rec_->read([](const Record& r) { return r.events; })));
        QTRY_COMPARE(w_->lblAinVal[0]->text(), QStringLiteral("4321"));

        switchOffTakesEffectAtOnce(intervalMs);
    }

private:
    std::unique_ptr<UnitSimulator> sim_;
    EnvSettings env_;
    FrmSetEnv setEnv_;
    std::unique_ptr<Record> rec_;
    std::unique_ptr<FrmMain> w_;
};

QTEST_MAIN(TestPollingWindow)
#include "test_polling_window.moc"
