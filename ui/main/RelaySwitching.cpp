/*
 * Carries a relay press from the command to the announcement of its result. switchRelay makes one
 * SetBo call for all four relays, then reads each back through ReadoutRefresh even when SetBo
 * failed, so the readouts follow what the unit reports.
 */
#include "ui/main/RelaySwitching.h"

#include "core/Convert.h"
#include "device/UnitControl.h"
#include "ui/main/MainView.h"
#include "ui/main/ReadoutRefresh.h"
#include "ui/main/StatusLine.h"

#include <array>

namespace talvex {

void RelaySwitching::switchRelay(qint16 index, qint32 code) {
    status_.beginRun();
    ReadoutRefresh refresh(view_, {Readout::Bo}, Staleness::RelayUnconfirmed, status_.runStartedAt());

    status_.guarded([&] { view_.setBusyCursor(true); });

    std::array<qint32, 4> codes{};
    // Index 2 with code 1 gives -1, -1, 1, -1; an index outside 0 to 3 leaves all four at -1.
    for (qint16 i = 0; i <= 3; ++i)
        codes[i] = i == index ? code : -1;

    // Narrowed inside the statement, so an overflow counts as a SetBo failure.
    status_.guarded(QStringLiteral("SetBo"), [&] {
        unit_.SetBo(toInt16(codes[0]), toInt16(codes[1]), toInt16(codes[2]), toInt16(codes[3]));
    });

    for (qint16 i = 0; i <= 3; ++i) {
        status_.guarded(callName("BoVal", i),
                        [&] { refresh.show(Readout::Bo, i, onOffText(toInt16(unit_.BoVal(i)))); });
    }

    status_.guarded([&] { view_.setBusyCursor(false); });
    // Has to come before the check below, which takes Fresh to mean that this press read the relay
    // back.
    refresh.finish();

    // The read-back of the relay switched, or why there is none.
    if (index >= 0 && index < readoutCount(Readout::Bo) &&
        view_.readoutStaleness(Readout::Bo, index) == Staleness::Fresh)
        view_.announce(readoutName(Readout::Bo, index) + QLatin1Char(' ') + view_.readout(Readout::Bo, index));
    else
        status_.announceLine();
}

}  // namespace talvex
