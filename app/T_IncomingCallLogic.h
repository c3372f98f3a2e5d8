// What the incoming-call window does, without its widgets: the texts it shows, whether it
// shows, its three buttons (Accept and Reject act on the call and hide the window; Cancel
// only hides it, so the call keeps ringing and can still be answered from the tray or the
// device), and where it goes on the screen. The call control fills and shows it through
// the host; the window (or the headless runner) keeps one of these.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// A monitor's area in desktop coordinates.
struct TMonitorArea {
    int32_t Left = 0;
    int32_t Top = 0;
    int32_t Width = 0;
    int32_t Height = 0;
    bool Primary = false;
};

struct TScreenPoint {
    int32_t Left = 0;
    int32_t Top = 0;
    bool operator==(const TScreenPoint&) const = default;
};

// The first monitor marked primary, if any.
std::optional<TMonitorArea> PrimaryMonitor(const std::vector<TMonitorArea>& monitors);

class TIncomingCallLogic {
public:
    // The call control's operations the buttons use.
    struct TActions {
        std::function<bool()> AcceptIncomingCall;
        std::function<bool()> TerminateCall;
    };

    static constexpr const char* kCaption = "INCOMING CALL";
    // What the labels hold before the first call fills them; never shown.
    static constexpr const char* kPlaceholder = "You should not see this ABCD";
    static constexpr int32_t kMargin = 40;

    explicit TIncomingCallLogic(TActions actions);

    // The call rings: fill both labels and show.
    void Show(const std::string& caption, const std::string& label);
    void Hide();
    bool IsVisible() const { return FVisible; }
    const std::string& Caption() const { return FCaption; }
    const std::string& Label() const { return FLabel; }

    // The buttons.
    void Accept();
    void Reject();
    void Cancel();

    // Right edge 40 pixels inside the primary monitor's right edge, top 40 pixels below its
    // top; nothing (keep the position) without a primary monitor.
    static std::optional<TScreenPoint> Place(const std::vector<TMonitorArea>& monitors,
                                             int32_t windowWidth);

    // The window shows or hides itself when this is called.
    std::function<void(bool visible)> OnVisibilityChanged;

private:
    void SetVisible(bool visible);

    TActions FActions;
    bool FVisible = false;
    std::string FCaption = kPlaceholder;
    std::string FLabel = kPlaceholder;
};
