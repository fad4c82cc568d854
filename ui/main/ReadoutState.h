#pragma once

#include <QDateTime>
#include <QString>

namespace talvex {

// The readout groups of the main window; index i is channel i + 1.
enum class Readout {
    Ain,  // lblAinVal 0-7
    Bi,   // lblBiVal 0-3
    Bo,   // lblBoVal 0-3
};

int readoutCount(Readout group);

// Whether a readout shows the unit as it is, and if not, why it is drawn
// grey. Its text is kept in every case.
enum class Staleness {
    Fresh,             // refreshed by the last run that reads it
    NoValue,           // blank: no run has refreshed it yet
    NotRefreshed,      // the last acquisition could not refresh it
    OtherUnit,         // the connection has gone to another host or port since
    RelayUnconfirmed,  // the read-back after a relay command failed
};

// The reason a readout is left with when a run could not refresh it: one
// still blank or from another unit keeps that reason, which says more.
Staleness staleAfter(Staleness was, Staleness unrefreshed);

// "アナログ入力 Ch.3", "接点入力 Ch.1", "リレー出力 Ch.4".
QString readoutName(Readout group, int index);

// Microvolts as volts with all six decimals: 1854052 gives "1.854052",
// -250 "-0.000250". Independent of the locale.
QString microvoltsAsVolts(qint64 microvolts);

// What a screen reader says of a readout: its name and the value it shows,
// an analog one in volts as an operator reads the ranges ("アナログ入力
// Ch.3 -0.000250 V", "接点入力 Ch.1 ON"), "値なし" while blank, and
// "（古い値）" after a value that is drawn grey.
QString readoutSpokenName(Readout group, int index, const QString& text, Staleness staleness);

// What a screen reader is told of a readout beyond its name: nothing while
// fresh; when grey, the local time of its last refresh (if any) and why,
// one item a line. It changes only when the staleness does, never with
// each poll.
QString readoutSpokenDetails(Staleness staleness, const QDateTime& refreshedAt);

// The readout's tooltip, plain text, one item a line: its name; the value
// with its unit (analog in volts and microvolts); the local time of the run
// that last refreshed it (`refreshedAt`, invalid if none did); and, when
// grey, why.
QString readoutToolTip(Readout group, int index, const QString& text, Staleness staleness,
                       const QDateTime& refreshedAt);

}  // namespace talvex
