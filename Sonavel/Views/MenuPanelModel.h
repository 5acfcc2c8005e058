#pragma once

#include <optional>
#include <string>

#include "Sonavel/Support/Date.h"
#include "Sonavel/Theme/Theme.h"

namespace sonavel {

// What the menu panel shows, worked out from plain values; the widgets only draw the result.

struct NextCall {
    std::string title;
    Date start;
};

struct PanelInputs {
    bool recording = false;  // a session runs
    bool autoRecord = true;
    // The call check reaches the sound server (AppState::hearsCalls).
    bool hearsCalls = true;
    bool signedIn = false;
    bool onboarded = false;
    std::optional<NextCall> nextCall;
    bool processing = false;  // at least one meeting in processing
    std::optional<double> modelProgress;
    std::string engineStatus;
};

struct ChipContent {
    std::string text;
    std::optional<std::string> icon;
    ThemeColor tint;
    ThemeColor fill;
};

enum class RecordingBlock { card, startGroup, none };

struct PanelContent {
    ChipContent chip;
    RecordingBlock block = RecordingBlock::none;
    // Parts of the start group (only with block == startGroup).
    bool finishSetupRow = false;
    std::optional<std::string> nextCallHeading;  // "Próxima call · 14:05"
    std::string nextCallTitle;
    bool processingLine = false;
    std::optional<double> progressBar;  // a fraction below 1
    std::string modelStatus;            // "Transcrição local: …"
};

PanelContent panelContent(const PanelInputs& inputs);

struct AccountInputs {
    bool signedIn = false;
    std::optional<std::string> email;
    std::string status;
    bool syncing = false;
};

struct AccountContent {
    bool signInButton = false;  // signed out: the yellow sign-in button, nothing else
    std::string symbol;         // signed in: the sync or cloud symbol
    std::string text;           // the e-mail, or "Conectado"
    std::string status;         // the sync status text
    // Signed out without the cloud project's settings: this text instead of the sign-in button.
    std::optional<std::string> notice;
};

// `setupNotice`: why nobody can sign in, when the cloud project's settings are missing
// (Cloud::setupNotice).
AccountContent accountContent(const AccountInputs& inputs,
                              const std::optional<std::string>& setupNotice = std::nullopt);

// "HH:mm" on a 24-hour clock, in the machine's time zone.
std::string timeOfDay(Date date);

}  // namespace sonavel
