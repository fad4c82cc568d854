#pragma once

#include <optional>
#include <ostream>

namespace basTALVEX28_sample01 {

// Answers --version and --help, which need no display: call it before the
// QApplication exists, so that no platform plugin is loaded for them. Writes
// the answer to `out` and returns the exit status (0); nullopt when neither
// option is among the arguments, and the program starts as usual.
std::optional<int> answerInfoOption(int argc, const char* const argv[], std::ostream& out);

}  // namespace basTALVEX28_sample01
