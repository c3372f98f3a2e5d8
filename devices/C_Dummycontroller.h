// A controller with no sound devices: it makes no terminals, so its Init fails with
// "CTerminalController -  Device not present". It stands where the program needs a
// controller object but no device may be opened.
#pragma once

#include "C_AudioController.h"

class CDummycontroller : public CAudioController {
public:
    explicit CDummycontroller(int32_t id = 0) : CAudioController(id) {}

    std::string GetDefaultName() const override { return "Dummy Controller"; }
    std::unique_ptr<CPlayTerminal> CreatePlayTerminal(bool traceEnabled) override;
    std::unique_ptr<CRecAudioTerminal> CreateRecTerminal(bool traceEnabled) override;
};
