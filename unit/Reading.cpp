/*
 * Fills a Reading in two ways: readingOf copies from an image and texts already fetched, while
 * acquire makes the calls on a unit, with IntoReading storing the answers as followAcquisitionPlan
 * reaches each step.
 */
#include "unit/Reading.h"

#include "core/Convert.h"
#include "device/UnitControl.h"
#include "unit/AcquisitionPlan.h"

namespace talvex::unit {

namespace {

class IntoReading final : public AcquisitionSteps {
public:
    IntoReading(UnitControl& unit, Reading& r) : unit_(unit), r_(r) {}

    void processImage() override { unit_.GetBin(); }
    void identification() override {
        Identification id = readIdentification(unit_);
        r_.model = std::move(id.model);
        r_.firmware = std::move(id.firmware);
        r_.name = std::move(id.name);
    }
    void contact(qint16& i) override { r_.contacts[std::size_t(i)] = toInt16(unit_.BiVal(i)) == 1; }
    void relay(qint16& i) override { r_.relays[std::size_t(i)] = toInt16(unit_.BoVal(i)) == 1; }
    // The assignment stores the result and returns it too, so the AinVal calls follow only on -1;
    // otherwise r_.analog keeps its zeros.
    bool analogReady() override { return r_.analogReady = toInt32(unit_.GetAin()) == -1; }
    void analog(qint16& i) override { r_.analog[std::size_t(i)] = toInt32(unit_.AinVal(i)); }

private:
    UnitControl& unit_;
    Reading& r_;
};

}  // namespace

Reading readingOf(const UnitImage& image, const UnitInfo* info) {
    Reading r;
    r.analog = image.analog;
    r.analogReady = image.analogReady();
    for (int i = 0; i < 4; ++i) {
        r.contacts[std::size_t(i)] = image.contact(i);
        r.relays[std::size_t(i)] = image.relay(i);
    }
    if (info) {
        // Texts are numbered from 1 and the array from 0: text 6 is at index 5. Without info the
        // three strings stay empty.
        r.model = QString::fromStdString((*info)[0]);
        r.firmware = QString::fromStdString((*info)[1]);
        r.name = QString::fromStdString((*info)[5]);
    }
    return r;
}

Reading acquire(UnitControl& unit) {
    Reading r;
    IntoReading steps(unit, r);
    followAcquisitionPlan(steps);
    return r;
}

}  // namespace talvex::unit
