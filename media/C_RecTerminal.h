// The capture branch of the terminals.
#pragma once

#include "C_Terminal.h"

class CRecTerminal : public CTerminal {
public:
    using CTerminal::CTerminal;

    bool Prepare() override { return true; }
};
