/*
 * Condenses a run's error reports into tooltip lines and keeps a short log of events for the
 * operator. Acquisition results drive the state: outageSince_ is set from the first failure in a
 * row until the next good run, while failedInRow_ counts the failures. Events enter through add(),
 * which trims the log, and lines() turns state and log into text.
 */
#include "ui/main/StatusHistory.h"

#include "ui/main/LocalTime.h"

#include <QHash>

namespace talvex {

QStringList collapsedReports(const QList<Report>& reports) {
    struct Entry {
        QString firstCall;
        QString lastCall;
        qsizetype count = 0;
    };
    // Remembers first appearance, because a QHash iterates in no defined order.
    QStringList order;
    QHash<QString, Entry> entries;
    for (const Report& r : reports) {
        auto it = entries.find(r.line);
        if (it == entries.end()) {
            order << r.line;
            // Starts at 0 since the shared lines below count this first report too. The same line
            // from AinVal(0), AinVal(1) and AinVal(2) gives "AinVal(0) … AinVal(2): <line> × 3".
            it = entries.insert(r.line, Entry{r.call, r.call, 0});
        }
        it->lastCall = r.call;
        ++it->count;
    }
    QStringList lines;
    for (const QString& line : order) {
        const Entry& e = entries[line];
        QString calls = e.firstCall;
        if (e.lastCall != e.firstCall)
            calls += QStringLiteral(" … ") + e.lastCall;
        QString shown = calls.isEmpty() ? line : calls + QStringLiteral(": ") + line;
        if (e.count > 1)
            shown += QStringLiteral(" × ") + QString::number(e.count);
        lines << shown;
    }
    return lines;
}

void StatusHistory::add(const QDateTime& at, const QString& text) {
    events_.append({at, text});
    // Drops from the front, so an eleventh event pushes out the oldest.
    while (events_.size() > MaxEvents)
        events_.removeFirst();
}

void StatusHistory::acquisitionEnded(const QDateTime& at, bool failed, bool analogValid) {
    acquired_ = true;
    if (failed) {
        // Only the first failure in a row logs an event and fixes the start time; later ones just
        // raise the count.
        if (!outageSince_) {
            outageSince_ = at;
            add(at, QStringLiteral("取得の失敗が始まりました"));
        }
        ++failedInRow_;
    } else {
        // Has to come before the resets below, as the text quotes failedInRow_: three failures and
        // then a good run log 3.
        if (outageSince_)
            add(at, QStringLiteral("取得が再び成功しました（失敗 %1 回の後）").arg(failedInRow_));
        outageSince_.reset();
        failedInRow_ = 0;
        lastGood_ = at;
    }
    // Independent of the branch above: a run that failed on another call still ends the
    // calibration if the analog values were valid.
    if (calibrating_ && analogValid) {
        calibrating_ = false;
        add(at, QStringLiteral("Ａ/Ｄ校正の終了を確認しました"));
    }
}

void StatusHistory::calibrationStarted(const QDateTime& at) {
    calibrating_ = true;
    add(at, QStringLiteral("Ａ/Ｄ校正を開始しました"));
}

void StatusHistory::connectionChanged(const QDateTime& at, const QString& from, const QString& to) {
    add(at, QStringLiteral("接続先を変更しました：") + from + QStringLiteral(" → ") + to);
}

QStringList StatusHistory::lines() const {
    QStringList lines;
    if (acquired_)
        lines << QStringLiteral("最終正常取得：") + (lastGood_ ? localTimeText(*lastGood_) : QStringLiteral("なし"));
    if (outageSince_)
        lines << QStringLiteral("取得失敗中：%1 から %2 回").arg(localTimeText(*outageSince_)).arg(failedInRow_);
    if (!events_.empty()) {
        lines << QStringLiteral("履歴：");
        for (const Event& e : events_)
            lines << localTimeText(e.at) + QLatin1Char(' ') + e.text;
    }
    return lines;
}

}  // namespace talvex
