#pragma once

#include <cstddef>

namespace platform {

// The processors this process may run on: those of its affinity mask (taskset, a container's
// cpuset), else those online. Threads beyond them only take turns on the same cores.
std::size_t usableProcessors();

}  // namespace platform
