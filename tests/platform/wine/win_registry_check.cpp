// Checks advapi32's registry through our layer, against the values that
// scripts/wine-registry-test writes with `reg add` before it runs this.
// Prints one line per check and a closing count; exits 1 on any failure.

#include "platform/registry/KeyValue.h"
#include "platform/registry/SystemRegistry.h"
#include "platform/registry/WinRegistry.h"

#include <cstdio>
#include <string>

using namespace talvex::reg;

namespace {

// Changed only by check(); failed also decides the exit code.
int passed = 0;
int failed = 0;

// Counts and prints but never stops the run, so later checks still report after a failure. The
// detail follows a colon, and only when there is one.
void check(bool ok, const char* what, const std::string& detail = {})
{
    (ok ? passed : failed)++;
    std::printf("%s - %s%s%s\n", ok ? "ok" : "FAILED", what, detail.empty() ? "" : ": ",
                detail.c_str());
}

// Gives both texts as detail on a mismatch and no detail on a match.
void checkEqual(const std::string& actual, const std::string& expected, const char* what)
{
    check(actual == expected, what,
          actual == expected ? std::string() : "got \"" + actual + "\", want \"" + expected + "\"");
}

// Must match scripts/wine-registry-test.
const char kMsinfo[] = "SOFTWARE\\Microsoft\\Shared Tools\\MSINFO";
const char kLocation[] = "SOFTWARE\\Microsoft\\Shared Tools Location";
// Holds one value for each kind and length that the table in main() goes through.
const char kValues[] = "SOFTWARE\\TalvexRegistryCheck";
const std::string kProgram =
    "C:\\Program Files\\Common Files\\Microsoft Shared\\MSInfo\\msinfo32.exe";
const std::string kDirectory = "C:\\Program Files\\Common Files\\Microsoft Shared\\MSInfo";

}  // namespace

int main()
{
    WinRegistry registry;

    // The two lookups of the About dialog.
    std::string text;
    check(readKeyValue(registry, HKEY_LOCAL_MACHINE, kMsinfo, "PATH", text) == -1, "PATH found");
    checkEqual(text, kProgram, "PATH without its NUL");
    // A marker that shows whether the next call wrote to the text at all.
    text = "kept";
    check(readKeyValue(registry, HKEY_LOCAL_MACHINE, kLocation, "MSINFO", text) == -1,
          "MSINFO found");
    checkEqual(text, kDirectory, "MSINFO text");

    struct Row {
        const char* name;
        // -1 for found, 0 for not found, as readKeyValue returns them.
        std::int16_t found;
        std::string text;  // the caller passes "kept"
    };
    // Numbers come back as signed decimal text, so 0xFFFFFFFF reads as -1. Binary and expandable
    // values count as found but leave the caller's text alone. A string may take 1024 bytes with
    // its NUL: 1023 characters fit, while 1024 need 1025 bytes, which counts as not found and
    // clears the text.
    const Row rows[] = {
        {"Number", -1, "305419896"},          // REG_DWORD 0x12345678
        {"AllOnes", -1, "-1"},                // REG_DWORD 0xFFFFFFFF
        {"Small", -1, "1"},                   // REG_DWORD 1
        {"Binary", -1, "kept"},               // REG_BINARY
        {"Expandable", -1, "kept"},           // REG_EXPAND_SZ
        {"Empty", -1, ""},                    // REG_SZ ""
        {"Fits", -1, std::string(1023, 'x')}, // 1023 characters and the NUL: 1024 bytes
        {"TooLong", 0, ""},                   // 1024 characters and the NUL
        {"Missing", 0, ""},
    };
    for (const Row& row : rows) {
        // Set again for each row; otherwise the text of the row before could pass for an untouched
        // one.
        text = "kept";
        const std::int16_t found = readKeyValue(registry, HKEY_LOCAL_MACHINE, kValues, row.name, text);
        check(found == row.found, row.name, "found " + std::to_string(found));
        checkEqual(text, row.text, row.name);
    }
    text = "kept";
    check(readKeyValue(registry, HKEY_LOCAL_MACHINE, "SOFTWARE\\TalvexNoSuchKey", "PATH", text) ==
              0 && text.empty(),
          "missing key");

    // The calls themselves.
    Handle key = 0;
    check(registry.openKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\TalvexNoSuchKey", 0, kKeyValueAccess,
                           key) == kFileNotFound,
          "missing key gives ERROR_FILE_NOT_FOUND");
    check(registry.openKey(HKEY_LOCAL_MACHINE, kMsinfo, 0, kKeyValueAccess, key) == kSuccess,
          "open with the About dialog's access mask");
    unsigned char small[8] = {};
    std::uint32_t size = sizeof small;
    std::uint32_t type = kTypeNone;
    check(registry.queryValue(key, "PATH", type, small, size) == kMoreData,
          "small buffer gives ERROR_MORE_DATA");
    // The path has 66 characters, so 67 bytes are reported although only 8 were offered.
    check(size == kProgram.size() + 1, "and the size needed", std::to_string(size));
    check(type == kTypeSz, "and the type", std::to_string(type));
    // size now holds 67, and passing that on would claim more room than the 8 bytes of small.
    size = sizeof small;
    check(registry.queryValue(key, "NoSuchValue", type, small, size) == kFileNotFound,
          "missing value gives ERROR_FILE_NOT_FOUND");
    check(registry.closeKey(key) == kSuccess, "close");

    // The factory picks this implementation on Windows.
    const auto system = makeSystemRegistry();
    // The factory returns a pointer to a base type, so the cast is what reveals the class behind
    // it.
    check(dynamic_cast<WinRegistry*>(system.get()) != nullptr, "system registry is advapi32's");

    std::printf("wine-registry: %d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
