#include "ctl/Reading.h"

#include "core/Convert.h"
#include "device/UnitControl.h"

namespace talvex::ctl {

Attempt tryAcquire(UnitControl& unit) {
    Attempt a;
    try {
        a.reading = talvex::unit::acquire(unit);
    } catch (const UnitError& e) {
        a.errors.add(e);
    }
    a.verdict = a.errors.verdict(a.reading && !a.reading->analogReady);
    return a;
}

QStringList valueColumns() {
    QStringList names;
    for (int i = 1; i <= 8; ++i)
        names << QStringLiteral("ain%1").arg(i);
    for (int i = 1; i <= 4; ++i)
        names << QStringLiteral("di%1").arg(i);
    for (int i = 1; i <= 4; ++i)
        names << QStringLiteral("relay%1").arg(i);
    return names;
}

Record readingRecord(const QString& time, const Reading* r, const Verdict& verdict) {
    static const QStringList columns = valueColumns();
    const auto text = [&](const QString& t) { return r ? QJsonValue(t) : QJsonValue(); };
    Record record{{QStringLiteral("time"), time},
                  {QStringLiteral("model"), text(r ? r->model : QString())},
                  {QStringLiteral("firmware"), text(r ? r->firmware : QString())},
                  {QStringLiteral("name"), text(r ? r->name : QString())}};
    record.reserve(4 + columns.size() + 3);
    int c = 0;
    for (std::size_t i = 0; i < 8; ++i)
        record << Field{columns[c++], r && r->analogReady ? QJsonValue(r->analog[i]) : QJsonValue()};
    for (std::size_t i = 0; i < 4; ++i)
        record << Field{columns[c++], r ? QJsonValue(r->contacts[i]) : QJsonValue()};
    for (std::size_t i = 0; i < 4; ++i)
        record << Field{columns[c++], r ? QJsonValue(r->relays[i]) : QJsonValue()};
    verdict.appendTo(record);
    return record;
}

}  // namespace talvex::ctl
