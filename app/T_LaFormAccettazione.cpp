/*
 * Builds the incoming-call pop-up's widgets and leaves every decision to TIncomingCallLogic.
 * Button clicks call the logic's Accept, Reject and Cancel. The logic's OnVisibilityChanged
 * callback is what shows or hides this window. ShowCall passes the texts to the logic, and Fill
 * copies them back into the labels through PlainDisplayText. Place asks the logic for a point,
 * giving it the primary screen's available area and the frame's width.
 */
#include "T_LaFormAccettazione.h"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QScreen>
#include <QVBoxLayout>

#include "T_TrayIcon.h"

namespace {

QPushButton* CallButton(const char* caption, QWidget* parent) {
    auto* button = new QPushButton(QString::fromLatin1(caption), parent);
    // A click must not pull the focus either.
    button->setFocusPolicy(Qt::NoFocus);
    return button;
}

}  // namespace

TLaFormAccettazione::TLaFormAccettazione(TIncomingCallLogic::TActions actions, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus),
      FLogic(std::move(actions)) {
    setWindowTitle(QStringLiteral("LaFormAccettazione"));
    setWindowIcon(TTrayIcon::Icon(TTrayIcon::ICON_RINGING));
    setAttribute(Qt::WA_ShowWithoutActivating);
    setFocusPolicy(Qt::NoFocus);
    setFixedSize(340, 140);

    IncomingCallCaption = new TPlainLabel(this);
    QFont captionFont = IncomingCallCaption->font();
    captionFont.setBold(true);
    IncomingCallCaption->setFont(captionFont);
    IncomingCallLabel = new TPlainLabel(this);
    BtnAccept = CallButton("Accept", this);
    BtnReject = CallButton("Reject", this);
    btnCancel = CallButton("Cancel", this);

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(BtnAccept);
    buttons->addWidget(BtnReject);
    buttons->addWidget(btnCancel);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(IncomingCallCaption);
    layout->addWidget(IncomingCallLabel);
    layout->addStretch();
    layout->addLayout(buttons);

    connect(BtnAccept, &QPushButton::clicked, this, [this] { FLogic.Accept(); });
    connect(BtnReject, &QPushButton::clicked, this, [this] { FLogic.Reject(); });
    connect(btnCancel, &QPushButton::clicked, this, [this] { FLogic.Cancel(); });
    // The logic decides when the pop-up is visible. This widget follows it only through this
    // callback, so the buttons' actions and the window's visibility stay in step with the logic's
    // state.
    FLogic.OnVisibilityChanged = [this](bool visible) { VisibilityChanged(visible); };
    Fill();
}

void TLaFormAccettazione::ShowCall(const std::string& caption, const std::string& label) {
    FLogic.Show(caption, label);
    Fill();
}

void TLaFormAccettazione::Fill() {
    IncomingCallCaption->SetFullText(PlainDisplayText(FLogic.Caption()));
    IncomingCallLabel->SetFullText(PlainDisplayText(FLogic.Label()));
}

void TLaFormAccettazione::Place() {
    // The list holds at most one entry, marked primary. Without a primary screen it stays empty.
    std::vector<TMonitorArea> monitors;
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        monitors.push_back({area.x(), area.y(), area.width(), area.height(), true});
    }
    // When the logic returns no point, for instance for an empty list, the window stays where it
    // is.
    if (const auto point = TIncomingCallLogic::Place(monitors, frameGeometry().width()))
        move(point->Left, point->Top);
}

void TLaFormAccettazione::VisibilityChanged(bool visible) {
    if (!visible) {
        hide();
        return;
    }
    Fill();
    // Placing before show gives the first frame a position near its spot, though the width used
    // here may not yet include the window decorations.
    Place();
    show();
    // The frame's width is known only once shown: its right edge is what sits 40 px in.
    Place();
    // raise lifts the window above others without activating it, so the focus stays where the user
    // left it.
    raise();
}
