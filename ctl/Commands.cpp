/*
 * Runs one parsed command against the unit and returns the process's exit status. Apart from
 * watch, which is passed on whole, each command calls the unit, gathers any UnitError in an
 * ErrorReport and derives a Verdict from it. The result goes to out_, as a table or as a record
 * carrying the verdict, then the errors go to err_. A failed call therefore still gives JSON and
 * CSV readers a complete record, with nulls for what could not be read.
 */
#include "ctl/Commands.h"

#include "core/Convert.h"
#include "ctl/ChannelNames.h"
#include "ctl/Ctl.h"
#include "ctl/Errors.h"
#include "ctl/Reading.h"
#include "ctl/Timestamp.h"
#include "ctl/Watch.h"
#include "core/Clock.h"
#include "device/ModbusUnitControl.h"

#include <QJsonArray>
#include <QJsonObject>

#include <array>
#include <optional>

namespace talvex::ctl {

namespace {

using Ms = std::chrono::milliseconds;

constexpr int CalibrationPollMs = 100;

QString onOff(bool on) { return on ? QStringLiteral("ON") : QStringLiteral("OFF"); }

QStringList channelHeads(int count) {
    // The first head is blank because it stands over the column of row labels.
    QStringList heads{QString()};
    for (int i = 1; i <= count; ++i)
        heads << QStringLiteral("Ch.%1").arg(i);
    return heads;
}

// Keys and labels run parallel, in the order in which readMachineInfo() returns its texts.
// readingTable() also picks labels 0, 1 and 5 by position, so reordering must cover all of these.
const QStringList InfoKeys = {QStringLiteral("model"),    QStringLiteral("firmware"), QStringLiteral("serial"),
                              QStringLiteral("hardware"), QStringLiteral("mac"),      QStringLiteral("name")};
const QStringList InfoLabels = {QStringLiteral("機種名"),       QStringLiteral("ファームウェア版"),
                                QStringLiteral("シリアル番号"), QStringLiteral("ハードウェア版"),
                                QStringLiteral("MACアドレス"),  QStringLiteral("ユニット名")};

QString readingTable(const Reading& r) {
    QString out = table({{InfoLabels[0], r.model}, {InfoLabels[1], r.firmware}, {InfoLabels[5], r.name}}, false);
    QStringList ain{QStringLiteral("アナログ入力(µV)")}, di{QStringLiteral("接点入力")},
        relay{QStringLiteral("リレー出力")};
    for (qint32 v : r.analog)
        ain << (r.analogReady ? formatGeneral(v) : QString());
    for (std::size_t i = 0; i < 4; ++i) {
        di << onOff(r.contacts[i]);
        relay << onOff(r.relays[i]);
    }
    return out + QLatin1Char('\n') + table({channelHeads(8), ain, di, relay});
}

// One channel's setting: as a table row, and as the fields of its record.
QStringList codeRow(int channel, const std::optional<qint16>& code, Record& fields) {
    QStringList row{QStringLiteral("Ch.%1").arg(channel)};
    // Every branch below adds range and rate as well, so the records of all channels have the same
    // keys in the same order and can share one CSV header.
    fields << Field{QStringLiteral("channel"), channel}
           << Field{QStringLiteral("code"), code ? QJsonValue(*code) : QJsonValue()};
    // The 0 only stands in for a missing code; both branches that use `d` test `code` first.
    const DecodedCode d = decodeChannelCode(code.value_or(0));
    if (code && !d.measured) {
        row << QStringLiteral("計測しない");
        fields << Field{QStringLiteral("range"), QStringLiteral("off")} << Field{QStringLiteral("rate"), QJsonValue()};
    } else if (code && d.known) {
        row << QString::fromUtf16(d.range->text) << QString::fromUtf16(d.rate->text);
        fields << Field{QStringLiteral("range"), d.rangeName} << Field{QStringLiteral("rate"), d.rateName};
    } else {
        if (code)
            row << QStringLiteral("不明な設定（%1）").arg(*code);
        fields << Field{QStringLiteral("range"), QJsonValue()} << Field{QStringLiteral("rate"), QJsonValue()};
    }
    return row;
}

}  // namespace

int Commands::run(const Command& c) {
    try {
        switch (c.cmd) {
        case Cmd::Read: return read(c);
        case Cmd::Watch: return watch(unit_, out_, err_, clock_, c);
        case Cmd::Relay: return relay(c);
        case Cmd::Calibrate: return calibrate(c);
        case Cmd::Range: return range(c);
        case Cmd::Info: return info(c);
        case Cmd::Help: break;
        }
    } catch (const UnitError& e) {
        // Each command reports its own failures; this is a last resort.
        ErrorReport errors;
        // The result is a failure status even though the command itself reported nothing.
        errors.add(e);
        errors.write(err_, errors.verdict());
        return errors.verdict().exitStatus();
    }
    return ExitDone;
}

void Commands::writeRecord(const Command& c, const Record& record) {
    if (c.format == Format::Json) {
        out_ << jsonLine(record) << '\n';
    } else {
        if (c.bom)
            out_ << ByteOrderMark;
        // CSV output is a header and a single row, so this suits only commands with one record;
        // range() writes its eight rows itself.
        out_ << csvHeader(record) << '\n' << csvValues(record) << '\n';
    }
    out_.flush();
}

int Commands::read(const Command& c) {
    // Taken before the unit is asked, so the stamp is when the reading began.
    const QString time = isoTimestamp(clock_.wallNow());
    const Attempt a = tryAcquire(unit_);
    // The record is written even without a reading, from a null pointer, while the table needs
    // one.
    if (c.format != Format::Table)
        writeRecord(c, readingRecord(time, a.reading ? &*a.reading : nullptr, a.verdict));
    else if (a.reading)
        out_ << readingTable(*a.reading);
    // Flushed before the errors are written, so the result comes first where both streams end in
    // the same place.
    out_.flush();
    a.errors.write(err_, a.verdict);
    return a.verdict.exitStatus();
}

int Commands::relay(const Command& c) {
    // Like the window, the relays are read back even when the command
    // failed: a partial failure may have switched some.
    ErrorReport errors;
    try {
        unit_.SetBo(c.relayCodes[0], c.relayCodes[1], c.relayCodes[2], c.relayCodes[3]);
    } catch (const UnitError& e) {
        errors.add(e);
    }
    // Each relay has its own optional because the loop may stop midway: if BoVal(2) throws, relays
    // 1 and 2 keep their states and 3 and 4 stay unknown.
    std::array<std::optional<bool>, 4> relays;
    try {
        for (qint16 i = 0; i <= 3; ++i)
            relays[std::size_t(i)] = toInt16(unit_.BoVal(i)) == 1;
    } catch (const UnitError& e) {
        errors.add(e);
    }
    // Taken after both attempts, so it covers a failure of either the switching or the reading
    // back.
    const Verdict verdict = errors.verdict();
    Record record;
    QStringList cells{QStringLiteral("リレー出力")};
    for (std::size_t i = 0; i < 4; ++i) {
        record << Field{QStringLiteral("relay%1").arg(i + 1), relays[i] ? QJsonValue(*relays[i]) : QJsonValue()};
        cells << (relays[i] ? onOff(*relays[i]) : QStringLiteral("不明"));
    }
    verdict.appendTo(record);
    if (c.format != Format::Table)
        writeRecord(c, record);
    else if (relays[0])
        out_ << table({channelHeads(4), cells});
    out_.flush();
    errors.write(err_, verdict);
    return verdict.exitStatus();
}

int Commands::calibrate(const Command& c) {
    ErrorReport errors;
    // Taken before the command is sent, so both the limit and the reported duration include the
    // time that takes.
    const auto begun = clock_.now();
    try {
        // Any answer but -1 means the calibration did not start; it is reported as busy, not as an
        // error.
        if (toInt32(unit_.Calibrate()) != -1) {
            errors.write(err_, errors.verdict(true));
            return ExitBusy;
        }
        if (!c.wait) {
            out_ << QStringLiteral("A/D校正を開始しました") << '\n';
            out_.flush();
            return ExitDone;
        }
        // The unit reports the calibration over by having analog values again.
        for (qint64 k = 1;; ++k) {
            // Due times are counted from the start rather than from the last poll, so slow answers
            // do not add up to a drift: k = 3 is due at 300 ms. With a limit of 30000 ms the poll
            // at k = 300 still runs and k = 301 ends the wait. A limit under 100 ms ends it
            // without a poll.
            const auto due = begun + k * Ms(CalibrationPollMs);
            if (due - begun > Ms(c.maxWaitMs) || !clock_.sleepUntil(due))
                break;
            unit_.GetBin();
            if (toInt32(unit_.GetAin()) == -1) {
                const double s = std::chrono::duration<double>(clock_.now() - begun).count();
                out_ << QStringLiteral("A/D校正が終わりました（%1 秒）").arg(QString::number(s, 'f', 1)) << '\n';
                out_.flush();
                return ExitDone;
            }
        }
    } catch (const UnitError& e) {
        errors.add(e);
        errors.write(err_, errors.verdict());
        return errors.verdict().exitStatus();
    }
    // Reached when the limit passes and also when sleepUntil() returns false. The format drops
    // trailing zeros: 30000 ms prints as 30, 1500 ms as 1.5.
    err_ << QStringLiteral("A/D校正が %1 秒のうちに終わりませんでした")
                .arg(QString::number(double(c.maxWaitMs) / 1000, 'g', 10))
         << '\n';
    err_.flush();
    return ExitBusy;
}

int Commands::range(const Command& c) {
    ErrorReport errors;
    std::optional<std::array<qint16, 8>> codes;
    bool busyAnswer = false;
    try {
        // Read first even when changes are wanted: SetAinRange() takes all eight codes, and the
        // channels not named must keep theirs.
        codes = unit_.readChannelCodes();
        if (!c.rangeChanges.empty()) {
            std::array<qint16, 8> changed = *codes;
            for (const auto& [ch, code] : c.rangeChanges)
                changed[std::size_t(ch - 1)] = code;
            // Busy: nothing was written, and the codes read are in force.
            busyAnswer = toInt32(unit_.SetAinRange(changed)) != -1;
            if (!busyAnswer) {
                // Emptied before reading again, so that if this read throws, the codes from before
                // the change are not shown as the current ones.
                codes.reset();
                codes = unit_.readChannelCodes();
            }
        }
    } catch (const UnitError& e) {
        errors.add(e);
    }
    const Verdict verdict = errors.verdict(busyAnswer);
    QList<QStringList> rows{{QString(), QStringLiteral("レンジ"), QStringLiteral("レート")}};
    QList<Record> records;
    QJsonArray channels;
    for (int i = 0; i < 8; ++i) {
        Record fields;
        rows << codeRow(i + 1, codes ? std::optional((*codes)[std::size_t(i)]) : std::nullopt, fields);
        QJsonObject o;
        // Copied before the verdict is added: JSON states it once beside the channel list, whereas
        // each CSV row carries its own.
        for (const Field& f : fields)
            o.insert(f.key, f.value);
        channels.append(o);
        verdict.appendTo(fields);
        records << fields;
    }
    if (c.format == Format::Json) {
        Record record{{QStringLiteral("channels"), channels}};
        verdict.appendTo(record);
        out_ << jsonLine(record) << '\n';
    } else if (c.format == Format::Csv) {
        if (c.bom)
            out_ << ByteOrderMark;
        out_ << csvHeader(records.first()) << '\n';
        for (const Record& r : records)
            out_ << csvValues(r) << '\n';
    } else if (codes) {
        // After a busy answer the codes are still there, so the table is printed along with the
        // busy status.
        out_ << table(rows, false);
    }
    out_.flush();
    errors.write(err_, verdict);
    return verdict.exitStatus();
}

int Commands::info(const Command& c) {
    ErrorReport errors;
    std::optional<std::array<QString, 6>> texts;
    try {
        texts = unit_.readMachineInfo();
    } catch (const UnitError& e) {
        errors.add(e);
    }
    const Verdict verdict = errors.verdict();
    Record record;
    QList<QStringList> rows;
    for (std::size_t i = 0; i < 6; ++i) {
        // The texts arrive together or not at all, so a failure gives every key with null.
        record << Field{InfoKeys[i], texts ? QJsonValue((*texts)[i]) : QJsonValue()};
        if (texts)
            rows << QStringList{InfoLabels[i], (*texts)[i]};
    }
    verdict.appendTo(record);
    if (c.format != Format::Table)
        writeRecord(c, record);
    else
        out_ << table(rows, false);
    out_.flush();
    errors.write(err_, verdict);
    return verdict.exitStatus();
}

}  // namespace talvex::ctl
