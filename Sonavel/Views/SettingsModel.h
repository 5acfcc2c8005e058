#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "Sonavel/Support/Settings.h"

namespace sonavel {

// What the settings window shows beside its controls, worked out from plain values.

// "Parar 20 s depois que a call larga o microfone": the seconds truncated toward zero. A stored
// value that is not a number, or too large for a label (only a hand-edited file holds one), shows
// as the nearest end of the stepper's range.
std::string stopAfterLabel(double seconds);
// "Apagar o áudio 7 dias depois".
std::string retentionLabel(std::int64_t days);

// One press of a stepper: the value moved by one step and kept inside [min, max].
double stepped(double value, int direction, double step, double min, double max);

struct SettingsRange {
    double min, max, step;
};
constexpr SettingsRange stopAfterRange{Settings::minimumStopAfterSeconds, Settings::maximumStopAfterSeconds, 15};
constexpr SettingsRange retentionRange{1, 365, 1};

struct SettingsAccountContent {
    bool signedIn = false;
    std::string account;  // the e-mail, or empty
    std::string sync;     // "Sincronizando…", the status, or "—"
};
SettingsAccountContent settingsAccountContent(bool signedIn, const std::optional<std::string>& email,
                                              const std::string& status, bool syncing);

}  // namespace sonavel
