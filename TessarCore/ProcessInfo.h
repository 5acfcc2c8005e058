#pragma once

#include <string>
#include <string_view>

namespace tessar {

// Machine information by kernel value name. Each property is read once per process.
struct ProcessInfo {
    // The named value as text, or "" when there is none. The processor and model names of other
    // systems ("machdep.cpu.brand_string", "hw.model"...) are answered from /proc/cpuinfo and the
    // firmware's (DMI) product name; other dotted names are read from /proc/sys.
    static std::string stringFromSysctl(std::string_view name);

    static const std::string& processor();
    static const std::string& cores();
    static const std::string& threads();
    static const std::string& vendor();
    static const std::string& family();
    // The firmware's product name, or "linux" when the machine reports none.
    static const std::string& hwModel();
};

}  // namespace tessar
