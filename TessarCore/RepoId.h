#pragma once

#include <string>

namespace tessar {

// True for a hub repository id "owner/name" of plain characters (letters, digits, ".", "_", "-";
// each part starting with a letter or digit). Such an id stays two plain path components on disk.
bool isValidRepoId(const std::string& repoId);

}  // namespace tessar
