#pragma once

// talvex28ctl watch: a record per tick of a steady grid, and a summary of
// the run at its end.

#include "ctl/CommandLine.h"

#include <QString>
#include <QTextStream>

#include <chrono>
#include <optional>

namespace talvex {
class Clock;
class UnitControl;
}

namespace talvex::ctl {


// The figures of a watch run, row by row.
class WatchSummary {
public:
    using Duration = std::chrono::steady_clock::duration;
    using time_point = std::chrono::steady_clock::time_point;

    enum class Row { Good, Busy, Error };
    // A row whose acquisition ran from `begun` for `took`. An outage runs
    // from the start of its first error row to the start of the next row
    // that is not one (or to the end of the last row).
    void add(Row row, time_point begun, Duration took);

    // "watch: 10 行、正常 8 行、使用中 0 行、エラー 2 行（20.0 %）、
    // 最長の読み取り 0.251 秒、不通の時間 1.000 秒"
    QString text() const;

private:
    qint64 rows_ = 0, good_ = 0, busy_ = 0, errors_ = 0;
    Duration longest_{}, outages_{};
    std::optional<time_point> outageBegun_;
    time_point lastEnd_{};
};

// Runs `command` (a watch) against `unit` until its count or a stop: rows to
// `out` (CSV with its header first, or one JSON object per line), each
// flushed when written; the summary to `err` unless quiet. Returns ExitDone.
int watch(UnitControl& unit, QTextStream& out, QTextStream& err, Clock& clock, const Command& command);

}  // namespace talvex::ctl
