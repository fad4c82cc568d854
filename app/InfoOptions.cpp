/*
 * Looks through the arguments for the two options that only print text, writes the answer to the
 * given stream and returns an exit status.
 */
#include "app/InfoOptions.h"

#include <string_view>

namespace basTALVEX28_sample01 {

namespace {

constexpr std::string_view Help =
    "Usage: talvex28 [Qt options]\n"
    "Desktop client for the TALVEX28 remote I/O unit (Modbus/TCP).\n"
    "The unit's host, port, polling interval and timeout are asked for in the\n"
    "first dialog; the program has no options of its own.\n"
    "\n"
    "  --help     show this help and exit\n"
    "  --version  show the version and exit\n"
    "\n"
    "Qt's standard options (such as -platform) and environment variables\n"
    "(such as QT_QPA_PLATFORM) apply. See talvex28(1).\n";

}  // namespace

std::optional<int> answerInfoOption(int argc, const char* const argv[], std::ostream& out) {
    // --help wins when both are given, as in GNU programs.
    bool version = false;
    // Starts at 1 because argv[0] is the program name.
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help") {
            out << Help;
            return 0;
        }
        // Only remembered, not answered at once, because a later --help must still win: "--version
        // --help" prints the help text.
        version = version || arg == "--version";
    }
    if (!version)
        return std::nullopt;
    out << "talvex28 " TALVEX_VERSION "\n";
    return 0;
}

}  // namespace basTALVEX28_sample01
