// Turns 16-bit linear PCM into RTP payloads and back. Until the codec plug-ins are
// loaded it reports neither G.729 nor G.722.
#pragma once

#include "C_Object.h"

class CConverter : public CObject {
public:
    CConverter();

    bool HasG729() const { return FHasG729; }
    bool HasG722() const { return FHasG722; }

private:
    bool FHasG729 = false;
    bool FHasG722 = false;
};
