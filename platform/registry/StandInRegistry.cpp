#include "platform/registry/StandInRegistry.h"
#include "platform/registry/SystemRegistry.h"

#include <cstdlib>
#include <utility>

#include <sys/stat.h>
#include <unistd.h>

namespace talvex::reg {

namespace {

constexpr char kMsinfoKey[] = "software\\microsoft\\shared tools\\msinfo";

bool isExecutableFile(const std::string& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

std::string environmentPath()
{
    const char* path = std::getenv("PATH");
    return path ? path : "";
}

}  // namespace

StandInRegistry::StandInRegistry() : usesEnvironment_(true) {}

StandInRegistry::StandInRegistry(std::string searchPath)
    : usesEnvironment_(false), searchPath_(std::move(searchPath))
{
}

std::string StandInRegistry::findSysInfoProgram() const
{
    const std::string searchPath = usesEnvironment_ ? environmentPath() : searchPath_;
    std::vector<std::string> dirs;
    std::size_t start = 0;
    while (start <= searchPath.size()) {
        std::size_t end = searchPath.find(':', start);
        if (end == std::string::npos)
            end = searchPath.size();
        std::string dir = searchPath.substr(start, end - start);
        if (!dir.empty() && dir.front() == '/')
            dirs.push_back(std::move(dir));
        start = end + 1;
    }

    for (std::string_view program : kSysInfoPrograms) {
        for (const std::string& dir : dirs) {
            std::string candidate = dir;
            if (candidate.back() != '/')
                candidate += '/';
            candidate += program;
            if (isExecutableFile(candidate))
                return candidate;
        }
    }
    return {};
}

Status StandInRegistry::openKey(std::int32_t root, const std::string& subKey, std::uint32_t options,
                                std::uint32_t access, Handle& key)
{
    if (root != HKEY_LOCAL_MACHINE || lowerAscii(subKey) != kMsinfoKey)
        return kFileNotFound;
    const std::string program = findSysInfoProgram();
    if (program.empty())
        return kFileNotFound;

    setValue(HKEY_LOCAL_MACHINE, kMsinfoKey, "PATH", kTypeSz, program + '\0');
    return MemoryRegistry::openKey(root, subKey, options, access, key);
}

std::unique_ptr<Registry> makeSystemRegistry()
{
    return std::make_unique<StandInRegistry>();
}

}  // namespace talvex::reg
