#include "device/LinkVerdict.h"

#include "modbus/Mbap.h"
#include "modbus/RegisterMap.h"

namespace talvex {

namespace rm = regmap;

namespace {

QString hex2(int code) { return QStringLiteral("%1").arg(code, 2, 16, QLatin1Char('0')).toUpper(); }

QString exceptionText(int code) {
    switch (code) {
    case rm::ExceptionIllegalFunction: return QStringLiteral("：不正な機能");
    case rm::ExceptionIllegalAddress: return QStringLiteral("：不正なアドレス");
    case rm::ExceptionIllegalValue: return QStringLiteral("：不正な値");
    case rm::ExceptionDeviceFailure: return QStringLiteral("：ユニットの障害");
    default: return {};
    }
}

}  // namespace

UnitError verdictError(Verdict verdict, const QString& target, const QString& host) {
    switch (verdict) {
    case Verdict::Answered:  // not an error; the caller judges the answer
    case Verdict::Timeout:
    case Verdict::DeadlinePassed:
        return UnitError(err::Timeout, QStringLiteral("ユニットが応答しません（%1）").arg(target));
    case Verdict::BadAnswer:
        return UnitError(err::BadResponse, QStringLiteral("ユニットの応答が不正です（%1）").arg(target));
    case Verdict::Closed:
        return UnitError(err::Closed, QStringLiteral("ユニットが応答せずに接続を閉じました（%1）").arg(target));
    case Verdict::Lost:
        return UnitError(err::LinkLost, QStringLiteral("ユニットとの接続が切れました（%1）").arg(target));
    case Verdict::Refused:
    case Verdict::ConnectTimeout:
    case Verdict::Resources:
        return UnitError(err::ConnectFailed, QStringLiteral("ユニットに接続できません（%1）").arg(target));
    case Verdict::NameNotFound:
    case Verdict::NameTimeout:
        return UnitError(err::BadHost, QStringLiteral("ホストが見つかりません（%1）").arg(host));
    case Verdict::Retrying:
        return UnitError(err::Retrying, QStringLiteral("ユニットが応答しません（再試行中：%1）").arg(target));
    case Verdict::NotConnected:
        return UnitError(err::NotConnected, QStringLiteral("ユニットと接続していません（%1）").arg(target));
    case Verdict::Cancelled:
        return UnitError(err::Cancelled, QStringLiteral("終了のため中止しました（%1）").arg(target));
    }
    return UnitError(err::Unexpected, QStringLiteral("予期しないエラーが発生しました（%1）").arg(verdictName(verdict)));
}

UnitError exceptionError(int code) {
    if (code == rm::ExceptionBusy)
        return unitBusyError();
    // The codes the protocol names, 01 to 0B.
    if (code >= 1 && code <= modbus::LastNamedException)
        return UnitError(err::UnitException,
                         QStringLiteral("ユニットが要求を拒否しました（例外 %1%2）").arg(hex2(code), exceptionText(code)));
    return UnitError(err::UnitException, QStringLiteral("ユニットが要求を拒否しました（不明な例外）"));
}

}  // namespace talvex
