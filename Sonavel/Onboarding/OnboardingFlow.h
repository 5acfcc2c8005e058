#pragma once

#include <array>
#include <optional>
#include <string>

namespace sonavel {

// The first-run flow as plain values: which step is on screen, what its buttons say and allow, and
// where each event moves it. The view draws what this works out.
class OnboardingFlow {
public:
    enum Step { welcome = 0, account = 1, permissions = 2, notesKey = 3, ready = 4 };
    static constexpr int stepCount = 5;

    // Any index; one above the last behaves as the last.
    explicit OnboardingFlow(int step = welcome) : step_(step < 0 ? 0 : step) {}

    // The step shown (the last for any index past it).
    Step step() const { return step_ >= ready ? ready : Step(step_); }

    // "Voltar" shows on the account, permissions and key steps.
    bool showsBack() const { return step() >= account && step() <= notesKey; }
    // "Começar", "Continuar" or "Abrir o Sonavel".
    std::string primaryTitle() const;
    // The primary button ends the flow rather than moving on.
    bool primaryFinishes() const { return step() == ready; }
    // On the account step the button keeps its place, invisible and inert, until the user is signed in.
    bool primaryActive(bool signedIn) const { return step() != account || signedIn; }

    // The primary button (or Return): false when it does nothing now.
    bool advance(bool signedIn);
    void back();

    // The notice posted when the flow ends. It says where the app stays: in the tray, or, on a
    // desktop without one, running on once its window is closed.
    struct Notice {
        std::string title;
        std::string body;
    };
    static Notice finishedNotice(bool trayShown);

    // The sign-in button was pressed.
    void signInPressed() { waitingLogin_ = true; }
    bool waitingLogin() const { return waitingLogin_; }
    // The account's e-mail changed. True when the flow should move on to the permissions step a
    // moment later (through delayedAdvance), which happens only for an address that arrives on the
    // account step.
    bool emailChanged(bool present);
    // The delayed move after a sign-in: only when the user is still on the account step.
    void delayedAdvance();

    // The step indicator: one capsule per step, filled up to the current one, the current one wide.
    struct Capsule {
        bool filled = false;
        int width = 8;
    };
    std::array<Capsule, stepCount> indicator() const;

    // What leaving the key step stores: the typed key trimmed of white space and line breaks, or
    // none when nothing is left (a key stored earlier then stays).
    static std::optional<std::string> keyToStore(const std::string& typed);

    // The model status of the ready step.
    struct ModelStatus {
        enum class Indicator { bar, spinner, none };
        Indicator indicator = Indicator::none;
        double progress = 0;  // with the bar
        std::string line;
    };
    static ModelStatus modelStatus(std::optional<double> progress, const std::string& engineStatus);

private:
    int step_;
    bool waitingLogin_ = false;
};

}  // namespace sonavel
