#include "Narvox/Utilities/PackageLog.h"

namespace narvox::detail {

void logDebug(const std::string&) {}
void logInfo(const std::string&) {}
void logError(const std::string&) {}

}  // namespace narvox::detail
