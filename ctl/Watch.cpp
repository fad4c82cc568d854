#include "ctl/Watch.h"

#include "ctl/Errors.h"
#include "ctl/Program.h"
#include "ctl/Reading.h"
#include "ctl/Timestamp.h"
#include "core/Clock.h"

#include <algorithm>

namespace talvex::ctl {

void WatchSummary::add(Row row, time_point begun, Duration took) {
    ++rows_;
    good_ += row == Row::Good;
    busy_ += row == Row::Busy;
    errors_ += row == Row::Error;
    longest_ = std::max(longest_, took);
    if (row == Row::Error && !outageBegun_)
        outageBegun_ = begun;
    if (row != Row::Error && outageBegun_) {
        outages_ += begun - *outageBegun_;
        outageBegun_.reset();
    }
    lastEnd_ = begun + took;
}

QString WatchSummary::text() const {
    const Duration outages = outages_ + (outageBegun_ ? lastEnd_ - *outageBegun_ : Duration{});
    const auto seconds = [](Duration d) { return QString::number(std::chrono::duration<double>(d).count(), 'f', 3); };
    const double share = rows_ ? 100.0 * double(errors_) / double(rows_) : 0.0;
    return QStringLiteral("watch: %1 行、正常 %2 行、使用中 %3 行、エラー %4 行（%5 %）、最長の読み取り %6 秒、不通の時間 %7 秒")
        .arg(rows_)
        .arg(good_)
        .arg(busy_)
        .arg(errors_)
        .arg(QString::number(share, 'f', 1), seconds(longest_), seconds(outages));
}

int watch(UnitControl& unit, QTextStream& out, QTextStream& err, Clock& clock, const Command& command) {
    clock.catchStopSignals();
    const bool json = command.format == Format::Json;
    if (!json) {
        if (command.bom)
            out << ByteOrderMark;
        out << csvHeader(readingRecord(QString(), nullptr, Verdict{})) << '\n';
        out.flush();
    }

    // Ticks lie on a grid from the start, so the period does not drift with
    // the time the acquisitions take. One that falls due while an
    // acquisition still runs comes at once when it ends; the others missed
    // meanwhile are not made up.
    const std::chrono::milliseconds period(command.intervalMs);
    const auto start = clock.now();
    qint64 tick = 0;
    TimestampFormatter timestamp;
    WatchSummary summary;
    for (qint64 rows = 0; !command.count || rows < *command.count; ++rows) {
        if (!clock.sleepUntil(start + tick * period))
            break;
        const auto begun = clock.now();
        const QString time = timestamp(clock.wallNow());
        const Attempt a = tryAcquire(unit);
        const Verdict& v = a.verdict;
        summary.add(v.busy ? WatchSummary::Row::Busy : v.error ? WatchSummary::Row::Error : WatchSummary::Row::Good,
                    begun, clock.now() - begun);
        const Record record = readingRecord(time, a.reading ? &*a.reading : nullptr, v);
        out << (json ? jsonLine(record) : csvValues(record)) << '\n';
        out.flush();

        ++tick;
        const auto now = clock.now();
        if (start + tick * period < now)
            tick = (now - start) / period;
    }
    if (!command.quiet) {
        err << summary.text() << '\n';
        err.flush();
    }
    return ExitDone;
}

}  // namespace talvex::ctl
