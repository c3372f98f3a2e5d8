/*
 * Both factory methods return nullptr, so Init never gets terminals.
 */
#include "C_Dummycontroller.h"

std::unique_ptr<CPlayTerminal> CDummycontroller::CreatePlayTerminal(bool) {
    return nullptr;
}

std::unique_ptr<CRecAudioTerminal> CDummycontroller::CreateRecTerminal(bool) {
    return nullptr;
}
