#pragma once

#include <string>

// The speech package's log lines go through these, so every type here logs the same way
// through the shared core logger.
namespace narvox::detail {

void logDebug(const std::string& message);
void logInfo(const std::string& message);
void logError(const std::string& message);

}  // namespace narvox::detail
