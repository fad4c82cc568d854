#pragma once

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

// Start-up defaults, the only place they are written down. Main() puts them
// into the settings dialog, not into EnvSettings.
namespace defaults {
inline const QString HostIP = QStringLiteral("192.168.0.200");
inline constexpr qint32 RemotePort = 20000;
inline constexpr qint16 Interval = 3;
inline constexpr qint32 TimeOut = 5000;
}  // namespace defaults

}  // namespace talvex
