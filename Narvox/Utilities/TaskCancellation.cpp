/*
 * Holds one stop token per thread: a Scope saves the previous token and restores it on
 * destruction, so nested scopes must end on their own thread in reverse order.
 */
#include "Narvox/Utilities/TaskCancellation.h"

namespace narvox {

namespace {
thread_local std::stop_token currentToken;
}

TaskCancellation::Scope::Scope(std::stop_token token) : previous_(currentToken) { currentToken = std::move(token); }

TaskCancellation::Scope::~Scope() { currentToken = previous_; }

bool TaskCancellation::isCancelled() { return currentToken.stop_requested(); }

void TaskCancellation::checkCancellation() {
    if (isCancelled()) throw platform::CancellationError();
}

std::stop_token TaskCancellation::current() { return currentToken; }

}  // namespace narvox
