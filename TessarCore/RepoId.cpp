/*
 * Cuts an id at its first slash and holds both halves to the same check.
 */
#include "TessarCore/RepoId.h"

#include <cctype>

namespace tessar {

namespace {

bool validPart(const std::string& part) {
    // Asking for an alphanumeric first character also refuses "." and "..", which would be
    // directory steps.
    if (part.empty() || part.size() > 96 || !std::isalnum(static_cast<unsigned char>(part.front())))
        return false;
    for (unsigned char c : part) {
        if (!(std::isalnum(c) || c == '.' || c == '_' || c == '-')) return false;
    }
    return true;
}

}  // namespace

bool isValidRepoId(const std::string& repoId) {
    const size_t slash = repoId.find('/');
    if (slash == std::string::npos) return false;
    // For "a/b/c" the second part is "b/c", and validPart refuses its slash.
    return validPart(repoId.substr(0, slash)) && validPart(repoId.substr(slash + 1));
}

}  // namespace tessar
