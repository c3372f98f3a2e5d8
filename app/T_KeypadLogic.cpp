/*
 * Turns keypad input into touch-tone digits. Key codes go through DigitForVirtualKey, and digits
 * through DigitCharacter, into PressDigit. PressDigit sends the digit through the SendDtmf action
 * and appends its character to the label, keeping only the last kMaxLabel characters. KeyPress
 * hands Escape to the Close action, and Place works out the window's corner from the primary
 * monitor.
 */
#include "T_KeypadLogic.h"

namespace {

// Virtual key codes of the keys that give digits.
constexpr uint32_t kKey0 = 48;
constexpr uint32_t kKey9 = 57;
constexpr uint32_t kNumpad0 = 96;
constexpr uint32_t kNumpad9 = 105;
constexpr uint32_t kNumpadMultiply = 106;
constexpr uint32_t kOemPlus = 187;
constexpr uint32_t kNumpadDivide = 111;
constexpr uint32_t kOemQuote = 222;

}  // namespace

TKeypadLogic::TKeypadLogic(TActions actions) : FActions(std::move(actions)) {}

void TKeypadLogic::OnShow() {
    FLabel.clear();
}

void TKeypadLogic::PressDigit(int32_t digit) {
    const char character = DigitCharacter(digit);
    if (character == '\0') return;
    // The callback is copied before the call, so it runs from a local object even if it replaces
    // FActions.SendDtmf while running.
    const auto send = FActions.SendDtmf;
    if (send) send(digit);
    FLabel += character;
    // Keeps the tail of the line: with 14 characters shown and a fifteenth typed, erase(0, 1)
    // drops the oldest one.
    if (FLabel.size() > kMaxLabel) FLabel.erase(0, FLabel.size() - kMaxLabel);
}

bool TKeypadLogic::KeyDown(uint32_t virtualKey) {
    const int32_t digit = DigitForVirtualKey(virtualKey);
    if (digit < 0) return false;
    PressDigit(digit);
    return true;
}

bool TKeypadLogic::KeyPress(int32_t character) {
    if (character == kEscape) {
        const auto close = FActions.Close;
        if (close) close();
    }
    return true;
}

int32_t TKeypadLogic::DigitForVirtualKey(uint32_t virtualKey) {
    if (virtualKey >= kKey0 && virtualKey <= kKey9) return static_cast<int32_t>(virtualKey - kKey0);
    if (virtualKey >= kNumpad0 && virtualKey <= kNumpad9) {
        return static_cast<int32_t>(virtualKey - kNumpad0);
    }
    // Two keys give each of '*' and '#': the numeric pad's multiply key or the plus key give 10,
    // and the pad's divide key or the quote key give 11.
    if (virtualKey == kNumpadMultiply || virtualKey == kOemPlus) return 10;
    if (virtualKey == kNumpadDivide || virtualKey == kOemQuote) return 11;
    return -1;
}

char TKeypadLogic::DigitCharacter(int32_t digit) {
    if (digit >= 0 && digit <= 9) return static_cast<char>('0' + digit);
    if (digit == 10) return '*';
    if (digit == 11) return '#';
    return '\0';
}

std::optional<TScreenPoint> TKeypadLogic::Place(const std::vector<TMonitorArea>& monitors,
                                                int32_t windowWidth, int32_t windowHeight) {
    const std::optional<TMonitorArea> primary = PrimaryMonitor(monitors);
    // With a primary area at (1920, 0) sized 1920 by 1080 and a 300 by 400 window, the point is
    // (1920 + 1920 - 300 - 50, 0 + 1080 - 400 - 50) = (3490, 630).
    if (!primary) return std::nullopt;
    // Offsets by the monitor's own corner: a primary monitor need not sit at the desktop's
    // origin on Linux.
    return TScreenPoint{primary->Left + primary->Width - windowWidth - kMargin,
                        primary->Top + primary->Height - windowHeight - kMargin};
}
