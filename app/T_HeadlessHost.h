// The host of the main window's logic when there is no display (`vidiv --headless`): the
// monitor lines go to standard output, one per line, and there is no window or tray to
// show. The polling timer and the end of the program belong to the event loop that runs
// the logic, reached through two hooks, so this class needs no Qt.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "I_SrvFormHost.h"
#include "T_IncomingCallLogic.h"

class THeadlessHost : public ISrvFormHost {
public:
    struct THooks {
        std::function<void(int32_t milliseconds)> SetPollingInterval;
        std::function<void()> Quit;
    };

    // `out`: where monitor lines go (standard output in the program).
    THeadlessHost(THooks hooks, std::FILE* out);

    // Prints the lines and flushes, so that a reader of the pipe sees each tick's lines.
    void WriteMonitorLines(const std::vector<std::string>& lines);
    // The call buttons of the incoming-call window, for the actions to reach the call.
    TIncomingCallLogic& GetIncomingCall() { return FIncomingCall; }
    bool IsQuitRequested() const { return FQuitRequested; }
    int32_t GetPollingInterval() const { return FPollingInterval; }

    void ShowWindow() override {}
    void HideWindow() override {}
    bool IsWindowVisible() const override { return false; }
    void BringToFront() override {}
    void SelectDevicesPage() override {}
    // No desktop to open a panel on.
    void OpenSoundControlPanel() override {}
    void SetPollingInterval(int32_t milliseconds) override;
    void Quit() override;
    void ShowIncomingCall(const std::string& caption, const std::string& label) override;
    void CloseIncomingCall() override;
    bool IsIncomingCallVisible() const override;
    void StateChanged() override {}

private:
    THooks FHooks;
    std::FILE* FOut;
    TIncomingCallLogic FIncomingCall;
    bool FQuitRequested = false;
    int32_t FPollingInterval = 0;
};
