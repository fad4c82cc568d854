#pragma once

#include "core/Defaults.h"

#include <QString>
#include <QtGlobal>

namespace talvex {

// The run's connection settings. Nothing persists beyond the run.
struct EnvSettings {
    QString gHostIP;       // host address of the unit
    qint32 gRemotePort{};  // port of the unit
    qint16 gInterval{};    // polling interval, seconds
    qint32 gTimeOut{};     // unit-control timeout at start-up, milliseconds
};

// Start-up defaults, the only place they are written down (Defaults.h, free
// of Qt, for talvex28ctl's read). Main() puts them into the settings dialog,
// not into EnvSettings.
namespace defaults {
inline const QString HostIP = QString::fromLatin1(HostIPText);
}  // namespace defaults

}  // namespace talvex
