#include "platform/registry/KeyValue.h"
#include "platform/registry/StandInRegistry.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace talvex::reg;

namespace {

// The one key expected to open, and only while a program is found; kLocation is expected to be
// absent whatever is installed.
constexpr char kMsinfo[] = "SOFTWARE\\Microsoft\\Shared Tools\\MSINFO";
constexpr char kLocation[] = "SOFTWARE\\Microsoft\\Shared Tools Location";

// A scratch tree of bin directories to put on the search path.
class StandInRegistryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the six X's in place, so the template has to be a writable string
        // rather than a literal.
        std::string pattern = (fs::temp_directory_path() / "standin-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
    }
    void TearDown() override { fs::remove_all(root_); }

    // Creates dir/name, executable unless told otherwise; returns its path.
    std::string install(const std::string& dir, const std::string& name, bool executable = true)
    {
        const fs::path path = root_ / dir / name;
        // Succeeds when the directory is already there, so several programs can go into one
        // directory.
        fs::create_directories(path.parent_path());
        // The temporary stream closes at the end of this statement, so the text is on disk before
        // the mode changes.
        std::ofstream(path) << "#!/bin/sh\nexit 0\n";
        // Replaces the whole mode instead of adding to it: 0700 for a program, 0600 for a plain
        // file, whatever the umask left.
        fs::permissions(path,
                        executable ? fs::perms::owner_all : fs::perms::owner_read |
                                                                fs::perms::owner_write);
        return path.string();
    }
    std::string dir(const std::string& name) const { return (root_ / name).string(); }

    fs::path root_;
};

TEST_F(StandInRegistryTest, PathValueNamesTheProgramFoundWithItsTerminatingNul)
{
    const std::string program = install("bin", "kinfocenter");
    // "empty" is never created, so the search has to pass over a missing directory and go on to
    // bin.
    StandInRegistry registry(dir("empty") + ":" + dir("bin"));

    Handle key = 0;
    ASSERT_EQ(registry.openKey(HKEY_LOCAL_MACHINE, kMsinfo, 0, kKeyValueAccess, key), kSuccess);
    unsigned char buffer[1024] = {};
    // In and out: the buffer's capacity before the call, the bytes of the value with its NUL after
    // it.
    std::uint32_t size = sizeof buffer;
    std::uint32_t type = kTypeNone;
    ASSERT_EQ(registry.queryValue(key, "PATH", type, buffer, size), kSuccess);
    EXPECT_EQ(type, kTypeSz);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), size), program + '\0');
    EXPECT_EQ(registry.closeKey(key), kSuccess);
    // The first close ends the handle's life, so the second finds nothing to close.
    EXPECT_EQ(registry.closeKey(key), kInvalidHandle);
}

TEST_F(StandInRegistryTest, ReadsThroughKeyValueAsTheAboutDialogDoes)
{
    const std::string program = install("bin", "hardinfo");
    StandInRegistry registry(dir("bin"));

    std::string path;
    // -1 means found and 0 not found. Here the text comes back without the NUL that queryValue
    // counts.
    EXPECT_EQ(readKeyValue(registry, HKEY_LOCAL_MACHINE, kMsinfo, "PATH", path), -1);
    EXPECT_EQ(path, program);
    // A marker text: the empty string two lines below shows that a failed read clears the caller's
    // text.
    path = "kept";
    EXPECT_EQ(readKeyValue(registry, HKEY_LOCAL_MACHINE, kLocation, "MSINFO", path), 0);
    EXPECT_EQ(path, "");
}

struct Choice {
    const char* name;
    std::vector<std::pair<std::string, std::string>> installed;  // dir, program
    std::vector<std::string> searchPath;                         // dirs below the scratch root
    // Relative to the scratch root: "usr/hardinfo" is compared as dir("usr/hardinfo"), a full
    // path.
    std::string expected;                                        // dir/program, or "" for none
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in Choice's namespace;
// failures then show the case's name instead of the struct's bytes.
void PrintTo(const Choice& c, std::ostream* os)
{
    *os << c.name;
}

class StandInChoiceTest : public StandInRegistryTest,
                          public ::testing::WithParamInterface<Choice> {};

TEST_P(StandInChoiceTest, FindsTheFirstListedProgramOnTheSearchPath)
{
    const Choice& c = GetParam();
    for (const auto& [where, program] : c.installed)
        install(where, program);
    install("plain", "hardinfo", false);  // there, but not executable
    // Directories normally carry execute permission, so a test of that bit alone would take this
    // one for a program.
    fs::create_directories(root_ / "dirs" / "hardinfo");

    std::string searchPath;
    // A separator goes in only once the string has text: {"bin", "usr"} gives both paths with one
    // colon between them, and {"", "usr", ""} gives the usr path followed by a colon.
    for (const std::string& entry : c.searchPath)
        searchPath += (searchPath.empty() ? "" : ":") + (entry.empty() ? "" : dir(entry));
    StandInRegistry registry(searchPath);

    const std::string expected = c.expected.empty() ? "" : dir(c.expected);
    EXPECT_EQ(registry.findSysInfoProgram(), expected);

    Handle key = 0;
    const Status opened = registry.openKey(HKEY_LOCAL_MACHINE, kMsinfo, 0, kKeyValueAccess, key);
    // The key itself depends on the search: with no program, opening fails, rather than a later
    // query.
    EXPECT_EQ(opened, expected.empty() ? kFileNotFound : kSuccess);
    if (opened == kSuccess)
        registry.closeKey(key);
}

// In ListOrderBeatsPathOrder hardinfo wins from the second directory, so the rank of the program
// counts before the order of directories; the latter decides only between copies of one program.
// The names become part of the test names, so they must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Lists, StandInChoiceTest,
    ::testing::Values(
        Choice{"NoneInstalled", {}, {"bin", "usr"}, ""},
        Choice{"OnlyOne", {{"usr", "gnome-system-monitor"}}, {"bin", "usr"},
               "usr/gnome-system-monitor"},
        Choice{"ListOrderBeatsPathOrder",
               {{"bin", "xfce4-taskmanager"}, {"usr", "hardinfo"}},
               {"bin", "usr"},
               "usr/hardinfo"},
        Choice{"FirstDirectoryWins",
               {{"bin", "mate-system-monitor"}, {"usr", "mate-system-monitor"}},
               {"bin", "usr"},
               "bin/mate-system-monitor"},
        Choice{"SkipsPlainFilesAndDirs",
               {{"usr", "kinfocenter"}},
               {"plain", "dirs", "usr"},
               "usr/kinfocenter"},
        Choice{"NotOnSearchPath", {{"elsewhere", "hardinfo"}}, {"bin"}, ""},
        Choice{"EmptyEntriesIgnored", {{"usr", "kinfocenter"}}, {"", "usr", ""},
               "usr/kinfocenter"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StandInRegistryTest, RelativeSearchPathEntriesAreIgnored)
{
    install("bin", "hardinfo");
    const fs::path before = fs::current_path();
    // From here "bin" and "bin/" would reach the installed program, so an empty result shows that
    // they were passed over for being relative, not for being missing.
    fs::current_path(root_);
    StandInRegistry registry("bin:.:bin/");
    const std::string found = registry.findSysInfoProgram();
    // Goes back before TearDown deletes the directory the process would otherwise be standing in.
    fs::current_path(before);
    EXPECT_EQ(found, "");
}

TEST_F(StandInRegistryTest, OtherKeysAndRootsAreAbsentAndNamesIgnoreCase)
{
    install("bin", "hardinfo");
    StandInRegistry registry(dir("bin"));

    struct Row {
        std::int32_t root;
        const char* key;
        Status expected;
    };
    // The last row is the parent of the key that opens: a leading part of its path is not enough.
    const Row rows[] = {
        {HKEY_LOCAL_MACHINE, kLocation, kFileNotFound},
        {HKEY_CURRENT_USER, kMsinfo, kFileNotFound},
        {HKEY_LOCAL_MACHINE, "software\\microsoft\\shared tools\\msinfo", kSuccess},
        {HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Shared Tools", kFileNotFound},
    };
    for (const Row& row : rows) {
        Handle key = 0;
        EXPECT_EQ(registry.openKey(row.root, row.key, 0, kKeyValueAccess, key), row.expected)
            << row.key;
        if (row.expected == kSuccess) {
            std::uint32_t type = 0;
            unsigned char buffer[1024];
            std::uint32_t size = sizeof buffer;
            EXPECT_EQ(registry.queryValue(key, "path", type, buffer, size), kSuccess);
            // The query above overwrote size with the value's length, so the capacity is set
            // again.
            size = sizeof buffer;
            EXPECT_EQ(registry.queryValue(key, "MSINFO", type, buffer, size), kFileNotFound);
            registry.closeKey(key);
        }
    }
}

TEST_F(StandInRegistryTest, TooSmallBufferGivesMoreDataAndTheSizeNeeded)
{
    const std::string program = install("bin", "hardinfo");
    StandInRegistry registry(dir("bin"));
    Handle key = 0;
    ASSERT_EQ(registry.openKey(HKEY_LOCAL_MACHINE, kMsinfo, 0, kKeyValueAccess, key), kSuccess);

    unsigned char buffer[4];
    std::uint32_t size = sizeof buffer;
    std::uint32_t type = 0;
    EXPECT_EQ(registry.queryValue(key, "PATH", type, buffer, size), kMoreData);
    // The size needed includes the NUL, so a caller can allocate exactly this much and ask again.
    EXPECT_EQ(size, program.size() + 1);
    EXPECT_EQ(registry.queryValue(key + 99, "PATH", type, buffer, size), kInvalidHandle);
    registry.closeKey(key);
}

TEST_F(StandInRegistryTest, DefaultSearchesThePathEnvironmentAtEachOpening)
{
    const std::string program = install("bin", "gnome-system-monitor");
    const char* saved = std::getenv("PATH");
    // Copied, because the setenv calls below may invalidate the pointer from getenv.
    const std::string old = saved ? saved : "";

    // Built before PATH changes and used for both searches, so a registry that read the variable
    // only once could not give two different answers.
    StandInRegistry registry;
    ::setenv("PATH", dir("empty").c_str(), 1);
    const std::string before = registry.findSysInfoProgram();
    ::setenv("PATH", (dir("empty") + ":" + dir("bin")).c_str(), 1);
    const std::string after = registry.findSysInfoProgram();
    ::setenv("PATH", old.c_str(), 1);

    EXPECT_EQ(before, "");
    EXPECT_EQ(after, program);
}

}  // namespace
