/*
 * Runs a follower's steps in one fixed order and makes the identification calls from a table; when
 * analogReady() says no, the plan comes to 13 unit calls instead of 21.
 */
#include "unit/AcquisitionPlan.h"

#include "core/Convert.h"
#include "device/UnitControl.h"

namespace talvex::unit {

void followAcquisitionPlan(AcquisitionSteps& steps) {
    steps.processImage();
    steps.identification();
    for (qint16 i = 0; i <= 3; ++i) {
        steps.contact(i);
        steps.relay(i);
    }
    if (steps.analogReady()) {
        for (qint16 i = 0; i <= 7; ++i)
            steps.analog(i);
    } else {
        steps.analogNotReady();
    }
}

Identification readIdentification(UnitControl& unit, const std::function<void(const QString&)>& calling) {
    std::array<QString, IdentificationCalls.size()> texts;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (calling)
            calling(QString::fromLatin1(IdentificationCalls[i].name));
        // A raise here leaves before the return, so no caller gets some texts without others.
        texts[i] = toText((unit.*IdentificationCalls[i].read)());
    }
    return {texts[0], texts[1], texts[2]};
}

}  // namespace talvex::unit
