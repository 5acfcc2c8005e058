#pragma once

// A process on a filesystem that cannot map files shared into memory (some network and FUSE
// mounts): every shared map it asks for, on every thread, is refused with ENODEV, as such a kernel
// refuses them. Private maps (the loader's, the allocator's) still work.
#include <linux/audit.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include "tests/support/Seccomp.h"

namespace sonavel::test {

// From now on, for this process and the programs it starts. False when the filter could not be put
// in place.
inline bool refuseSharedMapsFromNowOn() {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 0, 5),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_mmap, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[3])),
        // MAP_SHARED and MAP_SHARED_VALIDATE both carry this bit.
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, MAP_SHARED, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENODEV),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    return filterSystemCallsFromNowOn(filter);
}

}  // namespace sonavel::test
