#include "ui/main/StatusAcquisition.h"

#include "core/Convert.h"
#include "device/UnitControl.h"
#include "ui/main/MainView.h"
#include "ui/main/ReadoutRefresh.h"
#include "ui/main/StatusLine.h"

namespace talvex {

void StatusAcquisition::getTALVEX28condition() {
    status_.beginRun();
    ReadoutRefresh refresh(view_, {Readout::Bi, Readout::Bo, Readout::Ain}, Staleness::NotRefreshed,
                           status_.runStartedAt());

    status_.guarded([&] { view_.setBusyCursor(true); });

    status_.guarded(QStringLiteral("GetBin"), [&] { unit_.GetBin(); });

    // Follows GetBin, so a readable connection line replaces its error line.
    status_.guarded([&] { status_.ShowConnectLine(); });

    // The loop counter itself goes to the control, by reference.
    for (qint16 i = 0; i <= 3; ++i) {
        status_.guarded(callName("BiVal", i),
                        [&] { refresh.show(Readout::Bi, i, onOffText(toInt16(unit_.BiVal(i)))); });
        status_.guarded(callName("BoVal", i),
                        [&] { refresh.show(Readout::Bo, i, onOffText(toInt16(unit_.BoVal(i)))); });
    }

    // A GetAin that cannot be read counts as ready: the values are still read.
    bool ready = true;
    bool answeredReady = false;
    status_.guarded(QStringLiteral("GetAin"), [&] {
        ready = toInt32(unit_.GetAin()) == -1;
        answeredReady = ready;
    });

    if (ready) {
        for (qint16 i = 0; i <= 7; ++i)
            status_.guarded(callName("AinVal", i),
                            [&] { refresh.show(Readout::Ain, i, formatGeneral(toInt32(unit_.AinVal(i)))); });
    } else {
        status_.guarded([&] { status_.SetStatusText(QStringLiteral("busy")); });
    }

    status_.guarded([&] { view_.setBusyCursor(false); });
    refresh.finish();
    status_.acquisitionEnded(answeredReady);
}

void StatusAcquisition::cmdGet_Click() {
    view_.setGetEnabled(false);
    view_.setBusyCursor(true);
    getTALVEX28condition();
    status_.announceLine();
    view_.setBusyCursor(false);
    view_.setGetEnabled(true);
}

}  // namespace talvex
