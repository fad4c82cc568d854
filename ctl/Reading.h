#pragma once

#include "ctl/Errors.h"
#include "ctl/Writers.h"
#include "unit/Reading.h"

#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <array>
#include <optional>

namespace talvex {
class UnitControl;
}

namespace talvex::ctl {

using unit::Reading;

// One acquisition (unit::acquire) that raises nothing: the reading, or the failure noted
// in `errors`; and the verdict, busy too when the analog values were not
// ready.
struct Attempt {
    std::optional<Reading> reading;
    ErrorReport errors;
    Verdict verdict;
};
Attempt tryAcquire(UnitControl& unit);

// Column names of the values, in this order: ain1-ain8, di1-di4,
// relay1-relay4.
QStringList valueColumns();

// The record read and watch both write: time, model, firmware, name, the
// values (valueColumns()), then the verdict's status, error_number and
// error_text. Without a reading every value is null; without analog values
// (not ready) the eight analog ones are.
Record readingRecord(const QString& time, const Reading* reading, const Verdict& verdict);

}  // namespace talvex::ctl
