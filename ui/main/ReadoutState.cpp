/*
 * Turns a readout's group, index, text and staleness into the wording shown or spoken for it. The
 * functions keep no state. readoutName supplies the start of both the spoken name and the tooltip,
 * and the tooltip adds the value from valueLine and, unless the readout is fresh, the reason from
 * whyGrey.
 */
#include "ui/main/ReadoutState.h"

#include "ui/main/LocalTime.h"

#include <QStringList>

namespace talvex {

int readoutCount(Readout group) { return group == Readout::Ain ? 8 : 4; }

// After a failed acquisition a blank readout stays NoValue, while a Fresh one becomes
// NotRefreshed.
Staleness staleAfter(Staleness was, Staleness unrefreshed) {
    return was == Staleness::NoValue || was == Staleness::OtherUnit ? was : unrefreshed;
}

QString readoutName(Readout group, int index) {
    const QString channel = QStringLiteral(" Ch.") + QString::number(index + 1);
    switch (group) {
    case Readout::Ain:
        return QStringLiteral("アナログ入力") + channel;
    case Readout::Bi:
        return QStringLiteral("接点入力") + channel;
    case Readout::Bo:
        break;
    }
    return QStringLiteral("リレー出力") + channel;
}

QString microvoltsAsVolts(qint64 microvolts) {
    // Negating after the cast to unsigned keeps the lowest qint64 from overflowing. The sign is
    // written separately because the whole part can be 0: -42 has magnitude 42, whole part 0 and a
    // remainder padded to 000042, which gives "-0.000042".
    const quint64 magnitude = microvolts < 0 ? 0 - quint64(microvolts) : quint64(microvolts);
    return QString::fromLatin1(microvolts < 0 ? "-" : "") + QString::number(magnitude / 1000000) +
           QLatin1Char('.') + QStringLiteral("%1").arg(magnitude % 1000000, 6, 10, QLatin1Char('0'));
}

QString readoutSpokenName(Readout group, int index, const QString& text, Staleness staleness) {
    if (text.isEmpty())
        return readoutName(group, index) + QStringLiteral(" 値なし");
    const QString old = staleness == Staleness::Fresh ? QString() : QStringLiteral("（古い値）");
    return readoutName(group, index) + QLatin1Char(' ') + text + old;
}

namespace {

QString valueLine(Readout group, const QString& text) {
    if (text.isEmpty())
        return QStringLiteral("値なし");
    bool number = false;
    const qint64 microvolts = text.toLongLong(&number);
    // Only analog text that parses as a whole number is converted: "1500000" becomes "1.500000
    // V（1500000 µV）", and other text passes through unchanged.
    if (group != Readout::Ain || !number)
        return text;
    return microvoltsAsVolts(microvolts) + QStringLiteral(" V（") + text + QStringLiteral(" µV）");
}

QString whyGrey(Staleness staleness) {
    switch (staleness) {
    case Staleness::Fresh:
        break;
    case Staleness::NoValue:
        return QStringLiteral("灰色：まだ取得されていません");
    case Staleness::NotRefreshed:
        return QStringLiteral("灰色：最後の取得で更新されませんでした");
    case Staleness::OtherUnit:
        return QStringLiteral("灰色：接続先の変更後、まだ取得されていません");
    case Staleness::RelayUnconfirmed:
        return QStringLiteral("灰色：リレー操作の後、状態を確認できませんでした");
    }
    return QString();
}

}  // namespace

QString readoutToolTip(Readout group, int index, const QString& text, Staleness staleness,
                       const QDateTime& refreshedAt) {
    QStringList lines{readoutName(group, index), valueLine(group, text)};
    if (refreshedAt.isValid())
        lines << QStringLiteral("取得：") + localTimeText(refreshedAt);
    if (staleness != Staleness::Fresh)
        lines << whyGrey(staleness);
    return lines.join(QLatin1Char('\n'));
}

}  // namespace talvex
