// Pairs a USB headset's HID interface with its own sound card. The kernel hangs both the
// hidraw node and the ALSA card below the same USB device, so the card is the one whose
// USB device (the nearest sysfs ancestor with idVendor and idProduct) is the hidraw
// node's. A sound server that holds the card is asked for its sink and source on it
// (TSoundServerDevices), which are opened through the ALSA pulse plugin; without one the
// card is opened through a PCM the ALSA name hints list for it by card id
// ("sysdefault:CARD=<id>" first), never by a hw: name, which a server would hold busy.
// Name-fragment matching stays the fallback when no card pairs or the server's PCM does
// not start.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "T_AlsaDevices.h"

class TSoundCardPairing {
public:
    // `sysRoot`: where sysfs is mounted; tests give a tree of their own.
    explicit TSoundCardPairing(std::string sysRoot = "/sys");

    // The USB device folder above a sysfs device path; empty when there is none.
    std::string UsbDeviceOf(const std::string& devicePath) const;
    // The ALSA card number on the same USB device as a hidraw node ("/dev/hidraw3" or
    // "hidraw3"); none when the node or a card on its USB device is missing.
    std::optional<int32_t> CardOfHidraw(const std::string& hidrawNode) const;
    // The card's ALSA id ("Headset"), from its sysfs id file; empty when unknown.
    std::string CardId(int32_t card) const;
    // The position in `devices` of the PCM to open for card `cardId`: a PCM naming
    // CARD=<id>, "sysdefault" before "front" before the rest, hw: and plughw: never.
    static std::optional<int32_t> PcmFor(const std::string& cardId,
                                         const std::vector<TAlsaDevices::TDevice>& devices);
    // The device number (position in the enumeration of `direction`) of the hidraw
    // node's own sound card; none without one.
    std::optional<int32_t> DeviceFor(const std::string& hidrawNode,
                                     TAlsaDevices::TDirection direction) const;
    // The position in `devices` (a list already enumerated) of the PCM of the hidraw
    // node's own sound card; none without one. The caller then opens that PCM by name.
    std::optional<int32_t> DeviceIn(const std::string& hidrawNode,
                                    const std::vector<TAlsaDevices::TDevice>& devices) const;

private:
    std::string SysRoot;
};
