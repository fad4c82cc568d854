#pragma once

// Lowers this process's descriptor limit and uses up every descriptor
// below it, for a test of what a server does at EMFILE; gives them back and
// restores the limit when it ends. Plain C++.

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace talvex {

class DescriptorExhaustion {
public:
    explicit DescriptorExhaustion(rlim_t limit) {
        getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit lower = saved_;
        lower.rlim_cur = std::min(limit, saved_.rlim_cur);
        setrlimit(RLIMIT_NOFILE, &lower);
        for (rlim_t i = 0; i < lower.rlim_cur; ++i) {
            const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0)
                break;
            fds_.push_back(fd);
        }
    }
    ~DescriptorExhaustion() {
        release();
        setrlimit(RLIMIT_NOFILE, &saved_);
    }
    DescriptorExhaustion(const DescriptorExhaustion&) = delete;
    DescriptorExhaustion& operator=(const DescriptorExhaustion&) = delete;

    bool exhausted() const {
        const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd >= 0)
            close(fd);
        return fd < 0 && errno == EMFILE;
    }
    void giveBackOne() {
        close(fds_.back());
        fds_.pop_back();
    }
    void release() {
        for (int fd : fds_)
            close(fd);
        fds_.clear();
    }

private:
    rlimit saved_{};
    std::vector<int> fds_;
};

}  // namespace talvex
