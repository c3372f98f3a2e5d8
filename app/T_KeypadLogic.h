// What the keypad window ("IVR navigator") does, without its widgets: the twelve keys as
// digits 0 to 11 ('*' is 10, '#' is 11) sent as touch tones during a call, the line of the
// last 14 digits typed, the keyboard (digit keys and the numeric pad by their key codes,
// Escape closes) and where the window goes on the screen.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "T_IncomingCallLogic.h"

class TKeypadLogic {
public:
    struct TActions {
        std::function<void(int32_t digit)> SendDtmf;
        std::function<void()> Close;
    };

    static constexpr size_t kMaxLabel = 14;
    static constexpr int32_t kMargin = 50;
    static constexpr int32_t kEscape = 27;

    explicit TKeypadLogic(TActions actions);

    // Clears the digit line each time the window opens.
    void OnShow();
    // One key: sends the digit and appends its character; digits outside 0..11 do nothing.
    void PressDigit(int32_t digit);
    // A key-down with its virtual key code; true when it pressed a digit.
    bool KeyDown(uint32_t virtualKey);
    // A typed character: Escape closes. Always true: every character is consumed, so none
    // reaches a control.
    bool KeyPress(int32_t character);

    const std::string& Label() const { return FLabel; }

    // 0..9, 10 ('*') or 11 ('#') for a virtual key code; -1 for any other key.
    static int32_t DigitForVirtualKey(uint32_t virtualKey);
    // '0'..'9', '*', '#'; '\0' outside 0..11.
    static char DigitCharacter(int32_t digit);
    // Bottom right of the primary monitor, 50 pixels in from both edges; nothing without a
    // primary monitor.
    static std::optional<TScreenPoint> Place(const std::vector<TMonitorArea>& monitors,
                                             int32_t windowWidth, int32_t windowHeight);

private:
    TActions FActions;
    std::string FLabel;
};
