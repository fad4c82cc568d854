#pragma once

// What the talvex28ctl tests share: a simulator with fixed values, the
// command run in-process against it, a clock that never waits, and readers
// that parse the outputs back.

#include "ctl/Ctl.h"
#include "core/Clock.h"
#include "device/ModbusUnitControl.h"
#include "sim/UnitSimulator.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <vector>

namespace talvex::ctltest {

inline constexpr int TimeoutMs = 250;

// Contacts, analog values and identification the tests read back.
SimOptions fixedUnit();

// Steady time stands still except where the test moves it: a wait jumps to
// its deadline at once, and each acquisition (which starts by taking the
// wall time) costs what `costs` says, row by row (the last one repeats).
class FakeClock : public Clock {
public:
    using Ms = std::chrono::milliseconds;

    time_point now() override { return t_; }
    wall_time wallNow() override;
    bool sleepUntil(time_point deadline) override;
    bool stopRequested() override { return stop_; }
    void catchStopSignals() override { caught = true; }

    // Milliseconds of a point since the clock's start.
    qint64 msOf(time_point t) const { return std::chrono::duration_cast<Ms>(t - start_).count(); }

    std::vector<Ms> costs{Ms(0)};
    // Runs before the wait that precedes row `row` (0-based) returns.
    std::function<void(int row)> beforeRow;
    int stopBeforeRow = -1;  // requests a stop at that wait
    static constexpr qint64 WallStartMs = 1'798'761'600'000;  // 2027-01-01T00:00:00Z

    std::vector<qint64> deadlinesMs;  // every wait's deadline
    bool caught = false;

private:
    time_point start_ = std::chrono::steady_clock::time_point(std::chrono::hours(1));
    time_point t_ = start_;
    int rows_ = 0;
    int waits_ = 0;
    bool stop_ = false;
};

struct Outcome {
    int status = -1;
    QString out;
    QString err;
};

// Fixture body: the simulator, the control and a run() that points the
// command line at the simulator.
class CtlRig {
public:
    CtlRig() : CtlRig(fixedUnit()) {}
    explicit CtlRig(const SimOptions& options);

    // talvex28ctl --host 127.0.0.1 --port <sim> --timeout <TimeoutMs> <args>
    Outcome run(const QStringList& args);
    Outcome run(const QStringList& args, Clock& clock);
    // Exactly the arguments given, after the program name.
    Outcome runBare(const QStringList& args, const QProcessEnvironment& env = {});

    QStringList target() const;

    // Waits until the control's probe has found the unit again after an
    // outage, at once when there is none; false only when it never does
    // (Eventually.h's hang guard).
    [[nodiscard]] bool waitForProbe();

    UnitSimulator sim;
    // Every name is the loopback address, so that no test asks a name
    // server; a quick probe, so that an outage ends within milliseconds
    // once the unit answers.
    ModbusUnitControl control{LinkOptions{
        .resolver = [](const std::string&, std::uint16_t port) { return systemResolver()("127.0.0.1", port); },
        .probePause = [](qint32) { return std::chrono::milliseconds(10); }}};
    FakeClock clock;
};

// A command line's words, split at blanks: words("relay 1 on").
QStringList words(const char* line);

// The status and both outputs, for a failed check's message.
std::string show(const Outcome& o);

// CSV lines split into fields (RFC 4180 quoting); a final line break ends
// the last line and is not another line.
QList<QStringList> csvRows(const QString& text);

// A single-record output as key -> text: a JSON object (true/false,
// numbers in general format, null as ""), or a CSV header and one row.
// Multi-row CSV with a "channel" column and a JSON array "channels" give
// keys "<column><channel>" ("code3").
QMap<QString, QString> fieldsOf(const QString& text);

// The cells of an aligned table's rows (blocks of two or more blanks part
// them), keyed by the first cell.
QMap<QString, QStringList> tableRows(const QString& text);

// The number in an error line "エラー：'text' (number)", or 0.
qint32 errorNumber(const QString& line);

}  // namespace talvex::ctltest
