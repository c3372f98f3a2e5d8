// The incoming-call pop-up: always on top, 40 pixels inside the top-right corner of the
// primary screen's available area, shown without taking the focus from what the user is
// typing in, with Accept, Reject and Cancel. What it does lives in TIncomingCallLogic;
// this only draws it.
#pragma once

#include <QPushButton>
#include <QWidget>
#include <string>

#include "T_IncomingCallLogic.h"
#include "T_WidgetText.h"

class TLaFormAccettazione : public QWidget {
public:
    explicit TLaFormAccettazione(TIncomingCallLogic::TActions actions, QWidget* parent = nullptr);

    // The call rings: fill the labels (again, while already shown) and show.
    void ShowCall(const std::string& caption, const std::string& label);
    TIncomingCallLogic& Logic() { return FLogic; }

    TPlainLabel* IncomingCallCaption;
    TPlainLabel* IncomingCallLabel;
    QPushButton* BtnAccept;
    QPushButton* BtnReject;
    QPushButton* btnCancel;

private:
    void Fill();
    void Place();
    void VisibilityChanged(bool visible);

    TIncomingCallLogic FLogic;
};
