// The playback branch of the terminals: it takes decoded frames.
#pragma once

#include "C_Terminal.h"
#include "T_PlayFrame.h"

class CPlayTerminal : public CTerminal {
public:
    using CTerminal::CTerminal;

    bool Prepare() override { return true; }
    // `stream`: 0 for the first stream of the call, 1 for the second. False only when
    // the device refused the audio.
    virtual bool WriteFrame(const TPlayFrame& frame, int32_t stream) = 0;
};
