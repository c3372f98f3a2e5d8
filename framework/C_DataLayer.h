// The configuration operations that managed entities load their data through; the user
// agent's INI-file data layer supplies them.
#pragma once

#include <cstdint>

#include "C_Observable.h"
#include "C_SystemSettingsData.h"
#include "C_UdpTransportData.h"

class CDataLayer : public CObservable {
public:
    CDataLayer();

    bool ProcessMessage(CMessage&) override { return true; }

    virtual bool LoadTransportData(uint8_t transportType, CUdpTransportData& data) = 0;
    virtual bool SaveTransportData(uint8_t transportType, const CUdpTransportData& data) = 0;
    virtual bool LoadSystemSettings(CSystemSettingsData& data) = 0;
};
