/*
 * Turns plain setting and account values into the label texts and stepped numbers that the
 * settings form shows, keeping no state and touching no widget.
 */
#include "Sonavel/Views/SettingsModel.h"

#include <algorithm>
#include <cmath>

namespace sonavel {

std::string stopAfterLabel(double seconds) {
    // Values past what a label holds (only a hand-edited file has them) show as the range's ends.
    const double shown = std::trunc(Settings::readableStopAfterSeconds(seconds));
    return "Parar " + std::to_string(static_cast<long long>(shown)) + " s depois que a call larga o microfone";
}

std::string retentionLabel(std::int64_t days) { return "Apagar o áudio " + std::to_string(days) + " dias depois"; }

double stepped(double value, int direction, double step, double min, double max) {
    // Comparisons with NaN are false, so clamp would let it through. A non-finite value counts as
    // min instead: with step 15 and direction 1 the result is min + 15.
    if (!std::isfinite(value)) value = min;
    return std::clamp(value + direction * step, min, max);
}

SettingsAccountContent settingsAccountContent(bool signedIn, const std::optional<std::string>& email,
                                              const std::string& status, bool syncing) {
    SettingsAccountContent out;
    out.signedIn = signedIn;
    if (!signedIn) return out;
    out.account = email.value_or("");
    // A running sync hides the status text, and an empty status becomes a dash.
    out.sync = syncing ? "Sincronizando…" : status.empty() ? "—" : status;
    return out;
}

}  // namespace sonavel
