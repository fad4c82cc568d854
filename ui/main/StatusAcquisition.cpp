#include "ui/main/StatusAcquisition.h"

#include "core/Convert.h"
#include "device/UnitControl.h"
#include "ui/main/MainView.h"
#include "ui/main/ReadoutRefresh.h"
#include "ui/main/StatusLine.h"
#include "unit/AcquisitionPlan.h"

namespace talvex {

namespace {

// The plan's steps as the window takes them: each guarded, so that a
// failure is reported with its call and the run goes on with the next.
class WindowSteps final : public unit::AcquisitionSteps {
public:
    WindowSteps(UnitControl& unit, StatusLine& status, ReadoutRefresh& refresh)
        : unit_(unit), status_(status), refresh_(refresh) {}

    void processImage() override { status_.guarded(QStringLiteral("GetBin"), [&] { unit_.GetBin(); }); }
    // Follows GetBin, so a readable connection line replaces its error line.
    void identification() override { status_.guarded([&] { status_.ShowConnectLine(); }); }
    void contact(qint16& i) override {
        status_.guarded(callName("BiVal", i),
                        [&] { refresh_.show(Readout::Bi, i, onOffText(toInt16(unit_.BiVal(i)))); });
    }
    void relay(qint16& i) override {
        status_.guarded(callName("BoVal", i),
                        [&] { refresh_.show(Readout::Bo, i, onOffText(toInt16(unit_.BoVal(i)))); });
    }
    // A GetAin that cannot be read counts as ready: the values are still read.
    bool analogReady() override {
        bool ready = true;
        status_.guarded(QStringLiteral("GetAin"), [&] {
            ready = toInt32(unit_.GetAin()) == -1;
            answeredReady = ready;
        });
        return ready;
    }
    void analog(qint16& i) override {
        status_.guarded(callName("AinVal", i),
                        [&] { refresh_.show(Readout::Ain, i, formatGeneral(toInt32(unit_.AinVal(i)))); });
    }
    void analogNotReady() override { status_.guarded([&] { status_.SetStatusText(QStringLiteral("busy")); }); }

    bool answeredReady = false;

private:
    UnitControl& unit_;
    StatusLine& status_;
    ReadoutRefresh& refresh_;
};

}  // namespace

void StatusAcquisition::getTALVEX28condition() {
    status_.beginRun();
    ReadoutRefresh refresh(view_, {Readout::Bi, Readout::Bo, Readout::Ain}, Staleness::NotRefreshed,
                           status_.runStartedAt());

    status_.guarded([&] { view_.setBusyCursor(true); });
    WindowSteps steps(unit_, status_, refresh);
    unit::followAcquisitionPlan(steps);
    status_.guarded([&] { view_.setBusyCursor(false); });
    refresh.finish();
    status_.acquisitionEnded(steps.answeredReady);
}

void StatusAcquisition::cmdGet_Click() {
    view_.setGetEnabled(false);
    view_.setBusyCursor(true);
    getTALVEX28condition();
    view_.setBusyCursor(false);
    view_.setGetEnabled(true);
}

}  // namespace talvex
