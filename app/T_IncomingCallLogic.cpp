/*
 * Holds the incoming-call window's texts and visibility and turns its buttons into calls on
 * optional actions, each followed by hiding. It also computes a top-right position on the primary
 * monitor. Every visibility change goes through SetVisible, which notifies OnVisibilityChanged
 * only when the state really flips.
 */
#include "T_IncomingCallLogic.h"

std::optional<TMonitorArea> PrimaryMonitor(const std::vector<TMonitorArea>& monitors) {
    for (const TMonitorArea& monitor : monitors) {
        if (monitor.Primary) return monitor;
    }
    return std::nullopt;
}

TIncomingCallLogic::TIncomingCallLogic(TActions actions) : FActions(std::move(actions)) {}

void TIncomingCallLogic::Show(const std::string& caption, const std::string& label) {
    FCaption = caption;
    FLabel = label;
    SetVisible(true);
}

void TIncomingCallLogic::Hide() {
    SetVisible(false);
}

void TIncomingCallLogic::Accept() {
    const auto accept = FActions.AcceptIncomingCall;
    // The action's result is ignored; the window is hidden either way.
    if (accept) accept();
    // Hidden whatever the outcome: a failed accept ends the call (the call control rejects
    // it), so there is nothing left to answer.
    Hide();
}

void TIncomingCallLogic::Reject() {
    const auto terminate = FActions.TerminateCall;
    if (terminate) terminate();
    Hide();
}

void TIncomingCallLogic::Cancel() {
    Hide();
}

std::optional<TScreenPoint> TIncomingCallLogic::Place(const std::vector<TMonitorArea>& monitors,
                                                      int32_t windowWidth) {
    const std::optional<TMonitorArea> primary = PrimaryMonitor(monitors);
    if (!primary) return std::nullopt;
    // Example: a primary monitor at Left 0, Top 0, Width 1920 and a window 300 wide give the point
    // (1580, 40).
    return TScreenPoint{primary->Left + primary->Width - kMargin - windowWidth,
                        primary->Top + kMargin};
}

void TIncomingCallLogic::SetVisible(bool visible) {
    // Show on an already visible window replaces the texts without calling the handler again.
    if (FVisible == visible) return;
    FVisible = visible;
    // A copy is called, so the handler may reassign OnVisibilityChanged while it runs.
    const auto handler = OnVisibilityChanged;
    if (handler) handler(visible);
}
