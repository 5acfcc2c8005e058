/*
 * Holds one process-wide atomic flag; exchange swaps and returns the old value in one step.
 */
#include "Sonavel/Support/RunMode.h"

#include <atomic>

namespace sonavel {

namespace {
std::atomic<bool> commandLine{false};
}  // namespace

bool commandLineActive() { return commandLine.load(); }

bool setCommandLineActive(bool active) { return commandLine.exchange(active); }

}  // namespace sonavel
