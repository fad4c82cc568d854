/*
 * Translates between the words of the command line and the numeric channel codes, in both
 * directions. Text is matched against RangeNames and the channelcodes tables to get a code, and
 * decodeChannelCode() splits a code by the masks to find its entries again.
 */
#include "ctl/ChannelNames.h"

#include "core/Convert.h"
#include "modbus/RegisterMap.h"

#include <cmath>

namespace talvex::ctl {

namespace {

struct RangeName {
    int code;
    const char* name;
};
constexpr RangeName RangeNames[] = {{0, "0-2.5"}, {1, "pm2.5"}};

QString rateName(const channelcodes::Item& item) {
    // KC normalization turns full-width forms into half-width: "１０１．１Hz" becomes "101.1Hz", then
    // "101.1".
    QString t = QString::fromUtf16(item.text).normalized(QString::NormalizationForm_KC);
    if (t.endsWith(QStringLiteral("Hz")))
        t.chop(2);
    return t;
}

}  // namespace

std::optional<int> rangeCodeOf(const QString& text) {
    for (const RangeName& r : RangeNames)
        if (text.compare(QLatin1String(r.name), Qt::CaseInsensitive) == 0)
            return r.code;
    return std::nullopt;
}

std::optional<int> rateCodeOf(const QString& text) {
    QString t = text.normalized(QString::NormalizationForm_KC).trimmed();
    if (t.endsWith(QStringLiteral("hz"), Qt::CaseInsensitive))
        t.chop(2);
    // Compared as numbers, so the spelling may differ from the table's; the tolerance absorbs
    // rounding.
    if (const auto hz = parseDecimal(t))
        for (const channelcodes::Item& item : channelcodes::Rates)
            if (std::abs(rateName(item).toDouble() - *hz) < 1e-9)
                return item.code;
    return std::nullopt;
}

QStringList rateNames() {
    QStringList names;
    for (const channelcodes::Item& item : channelcodes::Rates)
        names << rateName(item);
    return names;
}

DecodedCode decodeChannelCode(qint16 code) {
    DecodedCode d;
    if (code == -1) {
        d.known = true;
        return d;
    }
    d.measured = true;
    // An invalid code stays measured but not known, with null pointers.
    if (!regmap::isValidChannelCode(code))
        return d;
    for (const channelcodes::Item& item : channelcodes::Ranges)
        if (item.code == (code & channelcodes::RangeMask))
            d.range = &item;
    for (const channelcodes::Item& item : channelcodes::Rates)
        if (item.code == (code & channelcodes::RateMask))
            d.rate = &item;
    for (const RangeName& r : RangeNames)
        if (r.code == (code & channelcodes::RangeMask))
            d.rangeName = QLatin1String(r.name);
    // A range listed in channelcodes but missing from RangeNames leaves the code unknown.
    d.known = d.range && d.rate && !d.rangeName.isEmpty();
    if (d.rate)
        d.rateName = rateName(*d.rate);
    return d;
}

}  // namespace talvex::ctl
