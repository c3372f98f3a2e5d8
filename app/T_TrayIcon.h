// The notification-area icon with its menu. The menu's items, captions and visibility come
// from the main window's logic and are set again on every change of state, since a menu
// shown through a StatusNotifier host need not say that it is about to open. A single
// click and a double click both ask for the window.
#pragma once

#include <QIcon>
#include <QMenu>
#include <QSystemTrayIcon>
#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "T_SrvFormLogic.h"

class TTrayIcon {
public:
    enum TIconState { ICON_UNREGISTERED, ICON_REGISTERED, ICON_RINGING };

    // Widest caption in pixels: a caller's number longer than this is elided.
    static constexpr int kMaxCaptionWidth = 320;

    TTrayIcon();
    TTrayIcon(const TTrayIcon&) = delete;
    TTrayIcon& operator=(const TTrayIcon&) = delete;

    // Shows the icon when a tray host is there.
    void Show();
    // Whether a tray host is there (asked of the desktop; tests may decide it).
    bool IsAvailable() const;
    void ForceAvailable(std::optional<bool> available) { FForcedAvailable = available; }

    void Update(const std::vector<TTrayMenuItem>& items, TIconState state);

    QMenu& Menu() { return *FMenu; }
    QAction* Action(TTrayItemId id) { return FActions[static_cast<size_t>(id)]; }
    TIconState GetIconState() const { return FState; }

    // The program's icon in one of its states, drawn from its SVG at the usual sizes.
    static QIcon Icon(TIconState state);

    std::function<void(TTrayItemId)> OnAction;
    // A click or double click on the icon.
    std::function<void()> OnActivated;

private:
    // The menu outlives the icon that shows it: declared first, destroyed last.
    std::unique_ptr<QMenu> FMenu;
    QSystemTrayIcon FTray;
    std::array<QAction*, TRAY_ITEM_COUNT> FActions{};
    TIconState FState = ICON_UNREGISTERED;
    std::optional<bool> FForcedAvailable;
};
