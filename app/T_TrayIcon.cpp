/*
 * Builds the tray menu once, with one action per TTrayItemId in enum order, so that FActions can
 * be indexed by the item id. Update then copies in the captions and visibility computed by the
 * main window's logic, changing only what differs. It swaps the icon only when the state changes.
 * Triggered actions report their id through OnAction, and a single or double click reaches
 * OnActivated. Icon rasterises the chosen SVG resource at several sizes for the desktop to pick
 * from.
 */
#include "T_TrayIcon.h"

#include <QPainter>
#include <QPixmap>
#include <QSvgRenderer>

#include "T_WidgetText.h"

// Resources of a static library are registered by hand, once.
static void InitIconResources() {
    // The lambda runs only on the first call, so the resource is registered once however often
    // Icon is called.
    static const bool done = [] {
        Q_INIT_RESOURCE(icons);
        return true;
    }();
    (void)done;
}

namespace {

bool IsSeparator(TTrayItemId id) {
    return id == TRAY_SEPARATOR_1 || id == TRAY_SEPARATOR_2 || id == TRAY_SEPARATOR_3;
}

const char* IconFile(TTrayIcon::TIconState state) {
    switch (state) {
        case TTrayIcon::ICON_REGISTERED:
            return ":/icons/vidiv-registered.svg";
        case TTrayIcon::ICON_RINGING:
            return ":/icons/vidiv-ringing.svg";
        case TTrayIcon::ICON_UNREGISTERED:
            break;
    }
    // ICON_UNREGISTERED, and any value outside the enum, falls through to the unregistered image.
    return ":/icons/vidiv-unregistered.svg";
}

}  // namespace

TTrayIcon::TTrayIcon() : FMenu(std::make_unique<QMenu>()) {
    for (size_t index = 0; index < FActions.size(); ++index) {
        const auto id = static_cast<TTrayItemId>(index);
        // Separators are hidden and given no caption like the others, so TrayMenu's Visible flag
        // alone decides whether they show.
        QAction* action = IsSeparator(id) ? FMenu->addSeparator() : FMenu->addAction(QString());
        action->setVisible(false);
        QObject::connect(action, &QAction::triggered, [this, id] {
            // The handler is called through a copy, so it stays alive even if the handler
            // reassigns OnAction.
            const auto handler = OnAction;
            if (handler) handler(id);
        });
        FActions[index] = action;
    }
    FTray.setContextMenu(FMenu.get());
    FTray.setToolTip(QStringLiteral("Sonivert Audio PC"));
    FTray.setIcon(Icon(FState));
    QObject::connect(
        &FTray, &QSystemTrayIcon::activated, [this](QSystemTrayIcon::ActivationReason reason) {
            // Context-menu and middle clicks are ignored here; the context menu opens by itself.
            if (reason != QSystemTrayIcon::Trigger && reason != QSystemTrayIcon::DoubleClick)
                return;
            const auto handler = OnActivated;
            if (handler) handler();
        });
}

void TTrayIcon::Show() {
    if (IsAvailable()) FTray.show();
}

bool TTrayIcon::IsAvailable() const {
    // A value set by ForceAvailable wins over asking the desktop.
    if (FForcedAvailable) return *FForcedAvailable;
    return QSystemTrayIcon::isSystemTrayAvailable();
}

void TTrayIcon::Update(const std::vector<TTrayMenuItem>& items, TIconState state) {
    const QFontMetrics metrics(FMenu->font());
    for (const TTrayMenuItem& item : items) {
        // Ids outside the enum are skipped, which keeps the FActions index in bounds.
        if (item.Id < 0 || item.Id >= TRAY_ITEM_COUNT) continue;
        QAction* action = FActions[static_cast<size_t>(item.Id)];
        // Only real changes reach the action: each one is a round trip to a D-Bus menu.
        if (!item.Separator) {
            const QString caption = MenuCaption(item.Caption, metrics, kMaxCaptionWidth);
            if (action->text() != caption) action->setText(caption);
        }
        if (action->isVisible() != item.Visible) action->setVisible(item.Visible);
    }
    if (state != FState) {
        FState = state;
        FTray.setIcon(Icon(state));
    }
}

QIcon TTrayIcon::Icon(TIconState state) {
    InitIconResources();
    QSvgRenderer renderer(QString::fromLatin1(IconFile(state)));
    QIcon icon;
    // The renderer scales the whole SVG onto each transparent square pixmap, giving one pixmap per
    // size.
    for (const int size : {16, 22, 24, 32, 48, 64, 128, 256}) {
        QPixmap pixmap(size, size);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        renderer.render(&painter);
        painter.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}
