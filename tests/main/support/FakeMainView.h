#pragma once

#include "ui/main/MainView.h"

#include <QHash>
#include <QString>
#include <QStringList>

#include <QDateTime>
#include <QMap>

#include <array>
#include <functional>
#include <utility>

namespace talvex {

// A recording MainView for the sequence tests: it keeps the state a window
// would keep and logs every call that changes it, in order.
//
// Event texts: "setReadout(Ain,0,-250)", "setReadout(Bi,3,ON)",
// "setStatusText(busy)", "setBusyCursor(1)", "setGetEnabled(0)",
// "setCalEnabled(1)", "setTimerChecked(1)", "setTimerEnabled(0)",
// "setTimerInterval(3000)", "showModal(FrmSetEnv)", "showModal(FrmSetRange)".
// Booleans are 1 and 0.
//
// The timer follows a form timer: it ticks only while enabled with an
// interval above 0 (ticking()). Nothing ticks by itself; a test calls the
// tick handler of the sequence under test.
class FakeMainView : public MainView {
public:
    // Every readout starts blank, as after loading the window.
    std::array<QString, 8> ain{};
    std::array<QString, 4> bi{};
    std::array<QString, 4> bo{};
    // Readout states, not logged: a readout starts blank, as after loading.
    std::array<Staleness, 8> ainState{Staleness::NoValue, Staleness::NoValue, Staleness::NoValue, Staleness::NoValue,
                                      Staleness::NoValue, Staleness::NoValue, Staleness::NoValue, Staleness::NoValue};
    std::array<Staleness, 4> biState{Staleness::NoValue, Staleness::NoValue, Staleness::NoValue, Staleness::NoValue};
    std::array<Staleness, 4> boState{Staleness::NoValue, Staleness::NoValue, Staleness::NoValue, Staleness::NoValue};
    // The time each readout was last refreshed at.
    QMap<std::pair<Readout, int>, QDateTime> refreshedAt;
    QString status;
    QStringList statusReports;  // as last handed over, not logged
    QStringList statusHistory;  // the lines() of the history last handed over
    QStringList announced;      // every announcement, in order, not logged
    bool busy = false;
    bool getEnabled = true;
    bool calEnabled = true;
    bool checked = false;
    bool enabled = false;
    int interval = 0;

    QStringList events;

    // What a modal showing does to the dialog's fields (type, press OK or
    // Cancel). Without one the showing changes nothing.
    std::function<void(SetEnvFields&)> onShowSetEnv;
    std::function<void(SetRangeFields&)> onShowSetRange;
    // Whether a dialog's window would be up: from its showing to its unload.
    bool setEnvLoaded = false;
    bool setRangeLoaded = false;

    // Makes the call whose event text is `event` raise UnitError(number,
    // description) after it is logged and before it changes anything, as a
    // window whose control cannot be set would.
    void failOn(const QString& event, qint32 number, const QString& description);

    bool ticking() const { return enabled && interval > 0; }
    // Events that put an error line ("エラー：...") into the status line.
    QStringList reports() const;
    // Every text the status line was given, in order.
    QStringList statusTexts() const;
    void setAll(Readout group, const QString& text);
    bool stale(Readout group, int index) const;

    QString readout(Readout group, int index) const override;
    void setReadout(Readout group, int index, const QString& text) override;
    Staleness readoutStaleness(Readout group, int index) const override;
    void setReadoutFresh(Readout group, int index, const QDateTime& at) override;
    void setReadoutStale(Readout group, int index, Staleness why) override;
    QString statusText() const override;
    void setStatusText(const QString& text) override;
    void setStatusReports(const QStringList& reports) override;
    void setStatusHistory(const StatusHistory& history) override;
    void announce(const QString& text) override { announced << text; }
    void setBusyCursor(bool b) override;
    void setGetEnabled(bool e) override;
    void setCalEnabled(bool e) override;
    bool timerChecked() const override;
    void setTimerChecked(bool c) override;
    bool timerEnabled() const override;
    void setTimerEnabled(bool e) override;
    void setTimerInterval(int ms) override;
    void showModal(SetEnvFields& dialog) override;
    void showModal(SetRangeFields& dialog) override;
    // Not logged: they only clear the flags below.
    void unload(SetEnvFields&) override { setEnvLoaded = false; }
    void unload(SetRangeFields&) override { setRangeLoaded = false; }

private:
    QString* slot(Readout group, int index);
    Staleness* stateSlot(Readout group, int index);
    void log(const QString& event);

    struct Failure {
        qint32 number;
        QString description;
    };
    QHash<QString, Failure> failures_;
};

const char* readoutName(Readout group);

}  // namespace talvex
