#include "core/UnitError.h"

namespace talvex {

UnitError::UnitError(qint32 number, QString description)
    : std::runtime_error(description.toStdString()), number_(number), description_(std::move(description)) {}

}  // namespace talvex
