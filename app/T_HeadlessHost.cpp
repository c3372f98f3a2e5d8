/*
 * Implements the host interface without a display: monitor lines are written as text to a stream,
 * window calls do nothing, and the polling interval and the quit request are recorded, then passed
 * on to optional hooks.
 */
#include "T_HeadlessHost.h"

THeadlessHost::THeadlessHost(THooks hooks, std::FILE* out)
    : FHooks(std::move(hooks)), FOut(out), FIncomingCall({}) {}

void THeadlessHost::WriteMonitorLines(const std::vector<std::string>& lines) {
    if (!FOut || lines.empty()) return;
    for (const std::string& line : lines) {
        std::fwrite(line.data(), 1, line.size(), FOut);
        std::fputc('\n', FOut);
    }
    std::fflush(FOut);
}

void THeadlessHost::SetPollingInterval(int32_t milliseconds) {
    FPollingInterval = milliseconds;
    const auto hook = FHooks.SetPollingInterval;
    if (hook) hook(milliseconds);
}

void THeadlessHost::Quit() {
    // The flag is set before the hook runs, so the hook already sees IsQuitRequested as true.
    FQuitRequested = true;
    const auto hook = FHooks.Quit;
    if (hook) hook();
}

void THeadlessHost::ShowIncomingCall(const std::string& caption, const std::string& label) {
    FIncomingCall.Show(caption, label);
}

void THeadlessHost::CloseIncomingCall() {
    FIncomingCall.Hide();
}

bool THeadlessHost::IsIncomingCallVisible() const {
    return FIncomingCall.IsVisible();
}
