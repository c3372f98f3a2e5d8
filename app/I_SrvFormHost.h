// What the main window (or the headless runner) does for the main window's logic: show
// and hide itself, bring pages forward, run the polling timer, show the incoming-call
// window and refresh what it displays. The logic holds no widgets; it calls these.
#pragma once

#include <cstdint>
#include <string>

class ISrvFormHost {
public:
    virtual ~ISrvFormHost() = default;
    virtual void ShowWindow() = 0;
    virtual void HideWindow() = 0;
    virtual bool IsWindowVisible() const = 0;
    virtual void BringToFront() = 0;
    virtual void SelectDevicesPage() = 0;
    // pavucontrol or the desktop's sound settings; failures are ignored.
    virtual void OpenSoundControlPanel() = 0;
    // 250, or 10 while shutting down.
    virtual void SetPollingInterval(int32_t milliseconds) = 0;
    // Ends the application (shutdown type 0).
    virtual void Quit() = 0;
    // Shown without taking the focus.
    virtual void ShowIncomingCall(const std::string& caption, const std::string& label) = 0;
    virtual void CloseIncomingCall() = 0;
    virtual bool IsIncomingCallVisible() const = 0;
    // Fields changed: refresh the tray menu and the labels.
    virtual void StateChanged() = 0;
};
