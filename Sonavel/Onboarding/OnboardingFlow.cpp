#include "Sonavel/Onboarding/OnboardingFlow.h"

#include "Sonavel/Session/AppState.h"
#include "Sonavel/Support/TextUtil.h"

namespace sonavel {

std::string OnboardingFlow::primaryTitle() const {
    switch (step()) {
        case welcome: return "Começar";
        case ready: return "Abrir o Sonavel";
        default: return "Continuar";
    }
}

OnboardingFlow::Notice OnboardingFlow::finishedNotice(bool trayShown) {
    const std::string listens = "Ele começa a gravar sozinho quando uma call pegar o microfone.";
    if (trayShown) return {"O Sonavel está na bandeja do sistema", listens};
    return {"O Sonavel continua aberto",
            listens + " Fechar a janela não o encerra: abra o Sonavel de novo para vê-la."};
}

bool OnboardingFlow::advance(bool signedIn) {
    if (primaryFinishes() || !primaryActive(signedIn)) return false;
    step_ = step() + 1;
    return true;
}

void OnboardingFlow::back() {
    if (showsBack()) step_ = step() - 1;
}

bool OnboardingFlow::emailChanged(bool present) {
    if (!present || step() != account) return false;
    waitingLogin_ = false;
    return true;
}

void OnboardingFlow::delayedAdvance() {
    if (step() == account) step_ = permissions;
}

std::array<OnboardingFlow::Capsule, OnboardingFlow::stepCount> OnboardingFlow::indicator() const {
    std::array<Capsule, stepCount> out{};
    for (int i = 0; i < stepCount; ++i) out[i] = {i <= step(), i == step() ? 22 : 8};
    return out;
}

std::optional<std::string> OnboardingFlow::keyToStore(const std::string& typed) {
    std::string key = trimWhitespaceAndNewlines(typed);
    if (key.empty()) return std::nullopt;
    return key;
}

OnboardingFlow::ModelStatus OnboardingFlow::modelStatus(std::optional<double> progress, const std::string& engineStatus) {
    ModelStatus out;
    const bool ready = engineStatus == AppState::readyStatus;
    if (progress && *progress < 1) {
        out.indicator = ModelStatus::Indicator::bar;
        out.progress = *progress;
    } else if (!ready) {
        out.indicator = ModelStatus::Indicator::spinner;
    }
    out.line = ready ? "Modelos de transcrição prontos." : engineStatus;
    return out;
}

}  // namespace sonavel
