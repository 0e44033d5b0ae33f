#pragma once

// The calling thread's own CPU time, so that a preemption by another process does not count in a call's cost.

#include <ctime>

namespace vimbrel::bench
{

inline double threadMicroseconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) * 1e-3;
}

} // namespace vimbrel::bench
