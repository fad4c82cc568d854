/*
 * Maps verdicts and Modbus exception codes to an error number and a Japanese text, without keeping
 * any state. Several verdicts may share one number and text, so callers cannot tell them apart
 * afterwards.
 */
#include "device/VerdictText.h"

#include "core/ErrorNumbers.h"
#include "modbus/Mbap.h"
#include "modbus/RegisterMap.h"

#include <cstdio>

namespace talvex {

namespace rm = regmap;

namespace {

std::string hex2(int code) {
    char buf[16];
    // Pads to two digits, so 11 becomes "0B"; the buffer also holds the eight digits of a negative
    // 32-bit code.
    std::snprintf(buf, sizeof buf, "%02X", unsigned(code));
    return buf;
}

const char* exceptionText(int code) {
    // Each text brings its own leading colon and unnamed codes give an empty one, so the caller
    // can append the result unconditionally.
    switch (code) {
    case rm::ExceptionIllegalFunction: return "：不正な機能";
    case rm::ExceptionIllegalAddress: return "：不正なアドレス";
    case rm::ExceptionIllegalValue: return "：不正な値";
    case rm::ExceptionDeviceFailure: return "：ユニットの障害";
    default: return "";
    }
}

// `before`, `name`, then "）".
ErrorText named(std::int32_t number, std::string_view before, std::string_view name) {
    std::string text(before);
    text += name;
    text += "）";
    return {number, std::move(text)};
}

}  // namespace

ErrorText verdictErrorText(Verdict verdict, std::string_view target, std::string_view host) {
    switch (verdict) {
    case Verdict::Answered:  // not an error; the caller judges the answer
    case Verdict::Timeout:
    case Verdict::DeadlinePassed: return named(err::Timeout, "ユニットが応答しません（", target);
    case Verdict::BadAnswer: return named(err::BadResponse, "ユニットの応答が不正です（", target);
    case Verdict::Closed: return named(err::Closed, "ユニットが応答せずに接続を閉じました（", target);
    case Verdict::Lost: return named(err::LinkLost, "ユニットとの接続が切れました（", target);
    case Verdict::Refused:
    case Verdict::ConnectTimeout:
    case Verdict::Resources: return named(err::ConnectFailed, "ユニットに接続できません（", target);
    case Verdict::NameNotFound:
    // Failed lookups name the host alone, since the port plays no part in them.
    case Verdict::NameTimeout: return named(err::BadHost, "ホストが見つかりません（", host);
    case Verdict::Retrying: return named(err::Retrying, "ユニットが応答しません（再試行中：", target);
    case Verdict::NotConnected: return named(err::NotConnected, "ユニットと接続していません（", target);
    case Verdict::Cancelled: return named(err::Cancelled, "終了のため中止しました（", target);
    }
    // Reached only by a value that no case names. Without a default label, compilers can warn when
    // a new verdict is not handled above.
    return named(err::Unexpected, "予期しないエラーが発生しました（", verdictName(verdict));
}

ErrorText exceptionErrorText(int code) {
    // Tested first because busy lies within the named range below and would otherwise get the
    // general refusal text.
    if (code == rm::ExceptionBusy)
        return {err::UnitException, UnitBusyText};
    // The codes the protocol names, 01 to 0B.
    if (code >= 1 && code <= modbus::LastNamedException)
        return {err::UnitException, "ユニットが要求を拒否しました（例外 " + hex2(code) + exceptionText(code) + "）"};
    return {err::UnitException, "ユニットが要求を拒否しました（不明な例外）"};
}

}  // namespace talvex
