#pragma once

#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <array>
#include <chrono>

namespace talvex {
class UnitControl;
}

namespace talvex::ctl {

// One status acquisition, as the window's makes it.
struct Reading {
    QString model, firmware, name;  // identification texts 1, 2 and 6
    std::array<qint32, 8> analog{};  // microvolts; meaningful when analogReady
    bool analogReady = false;        // GetAin answered -1
    std::array<bool, 4> contacts{};
    std::array<bool, 4> relays{};
};

// The window's 21 calls in its order: GetBin; MachineInfo1, 2, 6; BiVal and
// BoVal of each channel; GetAin; AinVal 0-7 when GetAin answered -1. The
// first failure raises its UnitError: a reading is whole or not at all.
Reading acquire(UnitControl& unit);

// Column names of the values, in this order: ain1-ain8, di1-di4,
// relay1-relay4.
QStringList valueColumns();
// The values as CSV fields in that order: microvolts, 1 or 0; the analog
// fields empty when the values were not ready.
QStringList valueFields(const Reading& r);

// Appends the values as CSV fields, each after a comma: the same fields as
// valueFields(), without a list in between (watch writes a row per tick).
void appendValueFields(QString& line, const Reading& r);

// ISO 8601 local time with milliseconds and the offset from UTC:
// "2026-12-31T16:40:23.123+09:00". The zone is the process's (TZ).
QString isoTimestamp(std::chrono::system_clock::time_point t);

// The same for a row after row: the zone is asked only when the minute
// changes (zones change their offset on a whole minute), the rest is
// arithmetic, so that a row's time stamp costs next to nothing.
class TimestampFormatter {
public:
    QString operator()(std::chrono::system_clock::time_point t);

private:
    qint64 minute_ = 0;
    bool known_ = false;
    int offset_ = 0;  // seconds east of UTC
};

// "ok", or "busy" when the analog values were not ready.
QString statusOf(const Reading& r);

// One CSV field, quoted when it holds a comma, a quote or a line break.
QString csvField(const QString& text);
QString csvLine(const QStringList& fields);

// Columns on a terminal: full-width characters take two.
int displayWidth(const QString& text);
// Pads to `width` columns, on the right (left-aligned) or on the left.
QString padded(const QString& text, int width, bool alignRight = false);
// Rows of cells as aligned columns separated by two blanks; the first
// column is left-aligned, the others right-aligned unless told otherwise.
QString table(const QList<QStringList>& rows, bool alignValuesRight = true);

}  // namespace talvex::ctl
