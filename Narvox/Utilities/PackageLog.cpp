/*
 * Hands each message unchanged to the shared core logger, at the level that the called function
 * stands for.
 */
#include "Narvox/Utilities/PackageLog.h"

#include "TessarCore/Logging.h"

namespace narvox::detail {

void logDebug(const std::string& message) {
    tessar::Logging::debug(message);
}
void logInfo(const std::string& message) {
    tessar::Logging::info(message);
}
void logError(const std::string& message) {
    tessar::Logging::error(message);
}

}  // namespace narvox::detail
