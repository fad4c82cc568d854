// In the ThreadSanitizer build only. GCC 12's ThreadSanitizer does not
// intercept pthread_mutex_clocklock, which std::timed_mutex::try_lock_for
// calls: it would miss the lock being taken, report the unlock as one of an
// unlocked mutex and lose the ordering the lock gives. This definition,
// bound before the C library's, waits in pthread_mutex_timedlock, which it
// intercepts, until the same deadline on CLOCK_REALTIME.
#include <cerrno>
#include <pthread.h>
#include <time.h>

extern "C" int pthread_mutex_clocklock(pthread_mutex_t* mutex, clockid_t clock, const timespec* deadline) noexcept {
    if (clock == CLOCK_REALTIME)
        return pthread_mutex_timedlock(mutex, deadline);
    if (clock != CLOCK_MONOTONIC)
        return EINVAL;
    constexpr long long NsPerS = 1'000'000'000;
    timespec now{}, realNow{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    clock_gettime(CLOCK_REALTIME, &realNow);
    long long left = (deadline->tv_sec - now.tv_sec) * NsPerS + (deadline->tv_nsec - now.tv_nsec);
    if (left < 0)
        left = 0;
    const long long real = realNow.tv_sec * NsPerS + realNow.tv_nsec + left;
    const timespec realDeadline{static_cast<time_t>(real / NsPerS), static_cast<long>(real % NsPerS)};
    return pthread_mutex_timedlock(mutex, &realDeadline);
}
