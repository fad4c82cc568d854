// talvex28ctl: the unit from scripts and terminals. A plain read, info or
// relay runs here without Qt (LightRead.h), since starting Qt would cost it
// several times the call itself; every other command line goes on, as it
// came, in the full tool (FullMain.cpp), which this program becomes.

#include "core/Clock.h"
#include "ctl/LightRead.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

void writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        bytes.remove_prefix(std::size_t(n));
    }
}

// The full tool beside this program: TALVEX_CTL_FULL_DIR is its folder
// relative to ours, as installed and as built.
std::string fullTool() {
    char self[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string dir = n > 0 ? std::string(self, std::size_t(n)) : std::string();
    const std::size_t slash = dir.rfind('/');
    dir = slash == std::string::npos ? std::string(".") : dir.substr(0, slash);
    return dir + "/" TALVEX_CTL_FULL_DIR "/talvex28ctl-full";
}

}  // namespace

int main(int argc, char* argv[]) {
    namespace light = talvex::ctl::light;
    if (const auto command = light::lightCommand(argc, argv, [](const char* v) { return std::getenv(v); })) {
        talvex::SystemClock clock;
        const light::Output o = light::run(*command, clock);
        writeAll(STDOUT_FILENO, o.out);
        writeAll(STDERR_FILENO, o.err);
        return o.status;
    }
    const std::string full = fullTool();
    execv(full.c_str(), argv);
    // As the full tool words a failure of its own.
    const std::string line = "エラー：'予期しないエラーが発生しました（" + full + ": " + std::strerror(errno) +
                             "）' (-2147418113)\n";
    writeAll(STDERR_FILENO, line);
    return 1;
}
