// The keypad window ("IVR navigator"): twelve keys in the telephone layout that send touch
// tones during a call, the line of the last 14 digits, the digit keys and the numeric pad
// of the keyboard, Escape and "X" to close. What it does lives in TKeypadLogic.
#pragma once

#include <QLabel>
#include <QPushButton>
#include <QWidget>
#include <array>
#include <functional>

#include "T_KeypadLogic.h"

class TformKeypad : public QWidget {
public:
    explicit TformKeypad(std::function<void(int32_t digit)> sendDtmf, QWidget* parent = nullptr);

    // Shows, raises and activates the window (the tray item).
    void Open();
    TKeypadLogic& Logic() { return FLogic; }
    QPushButton* Key(int32_t digit) { return FKeys[static_cast<size_t>(digit)]; }

    // The Windows key code a key stands for (the logic's keys), -1 for none; '*' and '#'
    // typed as characters give -2 and -3, since Windows has no key of their own.
    static int32_t VirtualKeyFor(int key, Qt::KeyboardModifiers modifiers);

    QLabel* Label1;
    QPushButton* CloseButton;

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void Place();

    TKeypadLogic FLogic;
    std::array<QPushButton*, 12> FKeys{};
};
