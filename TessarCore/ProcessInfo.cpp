/*
 * Answers questions about the machine from the text files Linux keeps under /proc and /sys.
 * stringFromSysctl() sends a few fixed names to dedicated readers and turns other names into a
 * path under /proc/sys; a value that cannot be read becomes an empty string. The property
 * functions call it once and keep the text in a function-local static, whose initialization is
 * thread-safe, so later changes on the machine are not seen.
 */
#include "TessarCore/ProcessInfo.h"

#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <utility>

namespace tessar {
namespace {

std::string trimmed(std::string text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    // Text made only of blanks has no first character to keep, so it must return before the length
    // is computed. For " ab ", first is 1 and last is 2, which gives a length of 2.
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

// The bytes up to the first zero byte, trimmed of surrounding blanks.
std::string readValueFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::string content;
    std::getline(in, content, '\0');
    // A value file is small; anything huge is not one.
    if (content.size() > 65536) content.resize(65536);
    return trimmed(content);
}

// The first value of a key in /proc/cpuinfo ("model name : ..."), or "".
std::string cpuinfoValue(const std::string& key) {
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line)) {
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        // Keys are padded with tabs before the colon, hence the trimming. Only the first colon
        // splits the line, so a value may contain colons itself.
        if (trimmed(line.substr(0, colon)) == key) return trimmed(line.substr(colon + 1));
    }
    return {};
}

// Counts logical processors, or distinct cores when physicalCores is set. With one package of 4
// cores running 2 threads each, there are 8 "processor" lines but only 4 different pairs of
// physical and core id, so the results are "8" and "4".
std::string countCpuinfo(bool physicalCores) {
    std::ifstream in("/proc/cpuinfo");
    if (!in) return {};
    std::string line;
    std::set<std::pair<std::string, std::string>> cores;
    std::string physicalId;
    std::string coreId;
    int processors = 0;
    while (std::getline(in, line)) {
        const auto colon = line.find(':');
        const std::string key = colon == std::string::npos ? std::string() : trimmed(line.substr(0, colon));
        const std::string value =
            colon == std::string::npos ? std::string() : trimmed(line.substr(colon + 1));
        if (key == "processor") ++processors;
        if (key == "physical id") physicalId = value;
        if (key == "core id") coreId = value;
        // A blank line ends one processor's block. Clearing the core id keeps a further blank
        // line, or a block without that field, from recording the old core again.
        if (line.empty() && !coreId.empty()) {
            cores.emplace(physicalId, coreId);
            coreId.clear();
        }
    }
    // The last block may end without a blank line, so its core is added here.
    if (!coreId.empty()) cores.emplace(physicalId, coreId);
    // Where the file lists no core ids, the core count falls back to the number of logical
    // processors.
    if (physicalCores && !cores.empty()) return std::to_string(cores.size());
    return processors > 0 ? std::to_string(processors) : std::string();
}

// Kernel value names are dotted words; anything that could leave /proc/sys is refused.
bool isSafeSysctlName(std::string_view name) {
    if (name.empty() || name.front() == '.' || name.back() == '.') return false;
    char previous = 0;
    for (char c : name) {
        const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                          c == '_' || c == '-';
        // A slash in the name is refused here, so the separators added later can come only from
        // single dots, and no ".." part can arise.
        if (!word && c != '.') return false;
        if (c == '.' && previous == '.') return false;
        previous = c;
    }
    return true;
}

}  // namespace

std::string ProcessInfo::stringFromSysctl(std::string_view name) {
    if (name == "machdep.cpu.brand_string") return cpuinfoValue("model name");
    if (name == "machdep.cpu.vendor") return cpuinfoValue("vendor_id");
    if (name == "machdep.cpu.family") return cpuinfoValue("cpu family");
    if (name == "machdep.cpu.core_count") return countCpuinfo(true);
    if (name == "machdep.cpu.thread_count") return countCpuinfo(false);
    if (name == "hw.model") return readValueFile("/sys/devices/virtual/dmi/id/product_name");
    if (!isSafeSysctlName(name)) return {};
    std::string path = "/proc/sys/";
    // For example, "kernel.osrelease" becomes "/proc/sys/kernel/osrelease".
    for (char c : name) path += c == '.' ? '/' : c;
    return readValueFile(path);
}

const std::string& ProcessInfo::processor() {
    static const std::string value = stringFromSysctl("machdep.cpu.brand_string");
    return value;
}

const std::string& ProcessInfo::cores() {
    static const std::string value = stringFromSysctl("machdep.cpu.core_count");
    return value;
}

const std::string& ProcessInfo::threads() {
    static const std::string value = stringFromSysctl("machdep.cpu.thread_count");
    return value;
}

const std::string& ProcessInfo::vendor() {
    static const std::string value = stringFromSysctl("machdep.cpu.vendor");
    return value;
}

const std::string& ProcessInfo::family() {
    static const std::string value = stringFromSysctl("machdep.cpu.family");
    return value;
}

const std::string& ProcessInfo::hwModel() {
    // The fallback is applied inside the initializer, so the static already holds the final text
    // and callers never get an empty one.
    static const std::string value = [] {
        std::string model = stringFromSysctl("hw.model");
        return model.empty() ? std::string("linux") : model;
    }();
    return value;
}

}  // namespace tessar
