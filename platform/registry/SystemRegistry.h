#pragma once

#include "platform/registry/Registry.h"

#include <memory>

namespace talvex::reg {

// The registry of the system the program runs on: advapi32 on Windows, the
// stand-in (StandInRegistry.h) elsewhere.
std::unique_ptr<Registry> makeSystemRegistry();

}  // namespace talvex::reg
