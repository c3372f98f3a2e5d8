/*
 * Drives a frameless keypad window with twelve buttons in the telephone layout and a label that
 * shows what TKeypadLogic reports. Key clicks go to the logic as digits 0–11, where 10 and 11 are
 * '*' and '#'. Typed keys arrive in keyPressEvent and are first translated by VirtualKeyFor into
 * key codes, or into the '*' and '#' markers. After each key the label is refreshed from the
 * logic. Showing the window resets the logic and the label, then places the window from the
 * primary screen's geometry.
 */
#include "T_FormKeypad.h"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QScreen>

#include "T_TrayIcon.h"

namespace {

// The grid fits these sizes: the last column's right edge is 9+2*110+100=329 and the last row's
// bottom is 42+3*63+57=288, both inside 338 by 296.
constexpr int kWidth = 338;
constexpr int kHeight = 296;
constexpr int kKeyWidth = 100;
constexpr int kKeyHeight = 57;
// Negative so they cannot clash with the non-negative key codes VirtualKeyFor returns, nor with
// its -1 for no key.
constexpr int kStar = -2;
constexpr int kHash = -3;

// Telephone layout, row by row; 10 is '*', 11 is '#'.
constexpr int32_t kLayout[4][3] = {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}, {10, 0, 11}};

}  // namespace

// The logic is given the tone sender and a callback that hides this window.
TformKeypad::TformKeypad(std::function<void(int32_t)> sendDtmf, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::FramelessWindowHint),
      FLogic({std::move(sendDtmf), [this] { hide(); }}) {
    setWindowTitle(QStringLiteral("IVR navigator"));
    setWindowIcon(TTrayIcon::Icon(TTrayIcon::ICON_REGISTERED));
    setFixedSize(kWidth, kHeight);
    setStyleSheet(
        QStringLiteral("TformKeypad, QWidget { background-color: #282828; }"
                       "QLabel { color: white; font-size: 24px; }"
                       "QPushButton { color: white; font: bold 32px \"Verdana\"; }"));
    // The window, not a key, receives the keyboard.
    setFocusPolicy(Qt::StrongFocus);

    Label1 = new QLabel(this);
    Label1->setTextFormat(Qt::PlainText);
    Label1->setGeometry(10, 4, kWidth - 50, 34);
    CloseButton = new QPushButton(QStringLiteral("X"), this);
    // No key takes focus, so typing always reaches the window's keyPressEvent.
    CloseButton->setFocusPolicy(Qt::NoFocus);
    CloseButton->setStyleSheet(QStringLiteral("font: bold 14px;"));
    CloseButton->setGeometry(kWidth - 34, 6, 28, 28);
    connect(CloseButton, &QPushButton::clicked, this, [this] { hide(); });

    for (int row = 0; row < 4; ++row) {
        for (int column = 0; column < 3; ++column) {
            const int32_t digit = kLayout[row][column];
            auto* key = new QPushButton(QString(QChar(TKeypadLogic::DigitCharacter(digit))), this);
            key->setFocusPolicy(Qt::NoFocus);
            key->setGeometry(9 + column * (kKeyWidth + 10), 42 + row * (kKeyHeight + 6), kKeyWidth,
                             kKeyHeight);
            connect(key, &QPushButton::clicked, this, [this, digit] {
                FLogic.PressDigit(digit);
                Label1->setText(QString::fromStdString(FLogic.Label()));
            });
            // FKeys is indexed by the digit value, so '*' is stored at 10 and '#' at 11, which is
            // what Key() expects.
            FKeys[static_cast<size_t>(digit)] = key;
        }
    }
}

void TformKeypad::Open() {
    show();
    raise();
    activateWindow();
}

int32_t TformKeypad::VirtualKeyFor(int key, Qt::KeyboardModifiers modifiers) {
    const bool pad = modifiers.testFlag(Qt::KeypadModifier);
    // Numeric-pad digits and row digits get different bases: Key_5 gives 101 with the keypad
    // modifier and 53 without.
    if (key >= Qt::Key_0 && key <= Qt::Key_9) return (pad ? 96 : 48) + (key - Qt::Key_0);
    switch (key) {
        case Qt::Key_Asterisk:
            return pad ? 106 : kStar;
        case Qt::Key_Slash:
            return pad ? 111 : -1;
        case Qt::Key_Plus:
        case Qt::Key_Equal:
            return pad ? -1 : 187;
        case Qt::Key_Apostrophe:
            return 222;
        case Qt::Key_NumberSign:
            return kHash;
        default:
            return -1;
    }
}

void TformKeypad::keyPressEvent(QKeyEvent* event) {
    // Escape goes straight to the logic and returns before the label refresh below.
    if (event->key() == Qt::Key_Escape) {
        FLogic.KeyPress(TKeypadLogic::kEscape);
        return;
    }
    const int32_t virtualKey = VirtualKeyFor(event->key(), event->modifiers());
    if (virtualKey == kStar) {
        FLogic.PressDigit(10);
    } else if (virtualKey == kHash) {
        FLogic.PressDigit(11);
    } else if (virtualKey >= 0) {
        FLogic.KeyDown(static_cast<uint32_t>(virtualKey));
    }
    // Runs even when the key mapped to nothing, so the label always matches the logic.
    Label1->setText(QString::fromStdString(FLogic.Label()));
    // Every key is taken here, so none reaches a control.
    event->accept();
}

void TformKeypad::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // The logic is reset and the label cleared on every show, so a reopened window starts empty;
    // focus is set last so typing works at once.
    FLogic.OnShow();
    Label1->clear();
    Place();
    setFocus();
}

void TformKeypad::Place() {
    std::vector<TMonitorArea> monitors;
    // Only the primary screen is offered, marked primary; with no screen the list is empty, and
    // the window moves only if the logic still returns a point.
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->geometry();
        monitors.push_back({area.x(), area.y(), area.width(), area.height(), true});
    }
    if (const auto point = TKeypadLogic::Place(monitors, width(), height()))
        move(point->Left, point->Top);
}
