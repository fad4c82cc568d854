#pragma once

// The engine's verdicts and the unit's exceptions as error numbers and
// texts, free of Qt: LinkVerdict.h raises them as UnitError, talvex28ctl's
// Qt-free read writes them as they are.

#include "device/LinkEngine.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace talvex {

struct ErrorText {
    std::int32_t number = 0;
    std::string text;  // UTF-8
};

// What a transaction that ended in `verdict` fails with. `target` is the
// unit as the texts name it (host:port), `host` the name that was looked up.
ErrorText verdictErrorText(Verdict verdict, std::string_view target, std::string_view host);

// What a Modbus exception answer fails with: UnitBusyText for 06.
ErrorText exceptionErrorText(int code);

}  // namespace talvex
