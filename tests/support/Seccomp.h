#pragma once

// Puts a system-call filter in place for this process, all its threads and the programs it starts,
// as the tests that stand in for a kernel refusing something do.
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>

namespace sonavel::test {

// False when the filter could not be put in place.
template <std::size_t N>
inline bool filterSystemCallsFromNowOn(sock_filter (&filter)[N]) {
    sock_fprog program{static_cast<unsigned short>(N), filter};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &program) == 0;
}

}  // namespace sonavel::test
