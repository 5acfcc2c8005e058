#pragma once

#include <stop_token>

#include "Platform/Foundation/CancellationError.h"

namespace narvox {

// The cancellation of the work running on this thread: a caller binds its stop token for the
// duration of a call, and the pipeline checks it at its fixed points.
class TaskCancellation {
public:
    // Binds `token` to this thread until the scope ends (scopes nest).
    class Scope {
    public:
        explicit Scope(std::stop_token token);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        std::stop_token previous_;
    };

    static bool isCancelled();
    // Throws platform::CancellationError when this thread's work has been cancelled.
    static void checkCancellation();
    static std::stop_token current();
};

}  // namespace narvox
