#include "Sonavel/Views/MenuPanelModel.h"

#include "Sonavel/Views/MainViewModel.h"

namespace sonavel {

// The list's own clock, from the C library: ICU would take some TZ values for UTC.
std::string timeOfDay(Date date) { return clockTime(date); }

PanelContent panelContent(const PanelInputs& in) {
    PanelContent out;
    if (in.recording) {
        out.chip = {"Ouvindo", "waveform", Theme::red, Theme::red.opacity(0.12)};
    } else {
        // Watching for calls is not claimed while the sound server cannot be asked about them.
        const char* text = !in.autoRecord ? "Pausado" : in.hearsCalls ? "Atento às calls" : "Sem servidor de som";
        out.chip = {text, std::nullopt, Theme::muted, Theme::line.opacity(0.6)};
    }
    // A running recording shows its card even when the account has signed out meanwhile.
    if (in.recording) {
        out.block = RecordingBlock::card;
    } else if (in.signedIn) {
        out.block = RecordingBlock::startGroup;
        out.finishSetupRow = !in.onboarded;
        if (in.nextCall) {
            out.nextCallHeading = "Próxima call · " + timeOfDay(in.nextCall->start);
            out.nextCallTitle = in.nextCall->title;
        }
    }
    out.processingLine = in.processing;
    if (in.modelProgress && *in.modelProgress < 1.0) out.progressBar = *in.modelProgress;
    out.modelStatus = "Transcrição local: " + in.engineStatus;
    return out;
}

AccountContent accountContent(const AccountInputs& in, const std::optional<std::string>& setupNotice) {
    AccountContent out;
    if (!in.signedIn) {
        if (setupNotice) {
            out.notice = setupNotice;
            return out;
        }
        out.signInButton = true;
        return out;
    }
    out.symbol = in.syncing ? "arrow.triangle.2.circlepath" : "icloud";
    out.text = in.email && !in.email->empty() ? *in.email : "Conectado";
    out.status = in.status;
    return out;
}

}  // namespace sonavel
