#pragma once

// The unit control's error numbers and the texts that tell two errors of
// one number apart, free of Qt: the Qt-free read of talvex28ctl words its
// errors with the same ones.

#include <cstdint>

namespace talvex {

// Error numbers. The conversion errors keep the numbers operators know from
// the classic runtime; the unit's own errors live above the COM object-error
// base, as a control of this kind reports them (negative when shown).
namespace err {
inline constexpr std::int32_t Overflow = 6;
inline constexpr std::int32_t TypeMismatch = 13;

inline constexpr std::int32_t ObjectBase = std::int32_t(0x80040000u);  // -2147221504
inline constexpr std::int32_t ConnectFailed = ObjectBase + 1;          // refused, unreachable, connect timed out
inline constexpr std::int32_t Timeout = ObjectBase + 2;                // no answer within TimeOut
inline constexpr std::int32_t LinkLost = ObjectBase + 3;               // peer closed or reset the link
inline constexpr std::int32_t BadResponse = ObjectBase + 4;            // malformed or mismatched answer
inline constexpr std::int32_t UnitException = ObjectBase + 5;          // the unit answered a Modbus exception
inline constexpr std::int32_t InvalidArgument = ObjectBase + 6;        // a code or index outside its values
inline constexpr std::int32_t BadHost = ObjectBase + 7;                // empty or unresolvable host
inline constexpr std::int32_t BadPort = ObjectBase + 8;                // port outside 1-65535
inline constexpr std::int32_t BadTimeout = ObjectBase + 9;             // TimeOut of 0 or below
inline constexpr std::int32_t NotConnected = ObjectBase + 10;          // the last connect was refused or unreachable
inline constexpr std::int32_t NoData = ObjectBase + 11;                // a value asked for without a process image
inline constexpr std::int32_t Retrying = ObjectBase + 12;              // the unit stopped answering; it is being probed
inline constexpr std::int32_t Closed = ObjectBase + 13;                // the unit closed or reset the link instead of answering
inline constexpr std::int32_t Cancelled = ObjectBase + 14;             // the program is ending: the call was given up

inline constexpr std::int32_t Unexpected = std::int32_t(0x8000FFFFu);  // E_UNEXPECTED, -2147418113: not the unit's failure
}  // namespace err

// What the unit answers when busy (Modbus exception 06); its number is
// err::UnitException, shared with the other exceptions.
inline constexpr const char* UnitBusyText = "ユニットが使用中です（例外 06）";

}  // namespace talvex
