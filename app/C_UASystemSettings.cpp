/*
 * Loads the framework's work data, then sets the user agent text to the program's name and its own
 * version.
 */
#include "C_UASystemSettings.h"

#include "Utilities.h"

CUASystemSettings::CUASystemSettings(int32_t id) : CSystemSettings(id) {}

CUASystemSettings::~CUASystemSettings() {
    ShutdownEntity();
}

bool CUASystemSettings::LoadWorkData() {
    const bool result = CSystemSettings::LoadWorkData();
    SetUserAgent("Sonivert_VIDIV (" + GetOwnVersionText() + ")");
    return result;
}
