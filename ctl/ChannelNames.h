#pragma once

// A channel code's range and rate by the names talvex28ctl takes and prints:
// "0-2.5" or "pm2.5", and the range dialog's rate names in half-width
// without their unit ("1.88").

#include "core/ChannelCodes.h"

#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <optional>

namespace talvex::ctl {

// The range code of "0-2.5" or "pm2.5" (any case), or nullopt.
std::optional<int> rangeCodeOf(const QString& text);
// The rate code of a rate name, in half-width or full-width, with or
// without "Hz" ("１０１．１Hz", "30"), or nullopt.
std::optional<int> rateCodeOf(const QString& text);
// Every rate name, in the dialog's order.
QStringList rateNames();

// A channel code taken apart.
struct DecodedCode {
    bool measured = false;  // not -1
    bool known = false;     // -1, or a valid code with a known range and rate
    const channelcodes::Item* range = nullptr;
    const channelcodes::Item* rate = nullptr;
    QString rangeName, rateName;  // "pm2.5", "101.1"; empty when not known
};
DecodedCode decodeChannelCode(qint16 code);

}  // namespace talvex::ctl
