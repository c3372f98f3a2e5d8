// The USB headsets with one button (HID family 1) and the base of every controller that
// pairs sound devices with a USB HID device: the sound devices are the card on the HID
// device's own USB device (through the sound server's sink and source when the server
// holds the card, else the card's own ALSA PCM), failing that the first whose names hold
// one of the family's names (the descriptions differ between systems); the HID device is
// linked after the terminals, and Init fails without it so that the next controller is
// tried. The device's hook and button events become the owner's call actions by call
// state; the subclasses map their own events and mirror the call state on lamps and
// ringers.
//
// Threads: the device's events arrive on the owner's thread through the environment's
// poster; LinkDevice, FreeDevice, SetState and destruction run on that thread too.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "C_AudioController.h"
#include "T_SoundServerDevices.h"
#include "T_UsbHidDevice.h"

// What a HID controller needs to reach its device.
struct THidEnvironment {
    IHidAccess* Access = nullptr;  // held; none: the controller opens the system's
    THidPoster Poster;             // runs the device's events on the owner's thread
    // The button timer; none: one posted through Poster.
    std::function<std::unique_ptr<IButtonTimer>()> MakeTimer;
    // Where sysfs is mounted, for finding the HID device's own card; tests give a tree.
    std::string SysRoot = "/sys";
    // The sound server's devices on a card; none: the desktop's server is asked.
    TSoundServerDevices::TQuery ServerDevices;
};

class CCuffia6012Controller : public CAudioController {
public:
    using TLinkResult = TUsbHidDevice::TLinkResult;

    explicit CCuffia6012Controller(THidEnvironment environment, int32_t id = 0);
    ~CCuffia6012Controller() override;

    std::string GetDefaultName() const override { return "Cuffia6012 Controller"; }

    std::unique_ptr<CPlayTerminal> CreatePlayTerminal(bool traceEnabled) override;
    std::unique_ptr<CRecAudioTerminal> CreateRecTerminal(bool traceEnabled) override;
    bool LinkDevice() override;
    void FreeDevice() override;
    // A ring on the sound card stops when the call's audio starts.
    bool StartPlay(int32_t payloadType, int32_t channels, int32_t timeoutSeconds) override;
    // Stores the call state and shows it on the device.
    void SetState(int32_t state) override;

    // The names (upper case) of the family's sound devices.
    virtual std::vector<std::string> DeviceNames() const;
    // The HID family linked (LinkDevice's argument).
    virtual int32_t HidFamilyOf() const { return TUsbHidDevice::FAMILY_CUFFIA_6012; }

    // The linked device, or none before LinkDevice and after FreeDevice.
    TUsbHidDevice* GetHidDevice() const { return HidDevice.get(); }
    // How the last LinkDevice went: tells a missing device from one that may not be opened.
    TLinkResult GetLinkResult() const { return LinkResult; }
    // The HID access layer's text for a device present but not linked (empty otherwise).
    const std::string& GetLinkError() const { return LinkError; }

protected:
    // The ALSA card number of the sound card on the family's HID device's own USB device;
    // none when no such device or card is present.
    virtual std::optional<int32_t> PairedCard();
    // The device number, in the last EnumerateDevices, of the paired card's own PCM; none
    // when no card pairs or the list has no PCM of it.
    virtual std::optional<int32_t> PairedDevice(TDirection direction);
    // Connects the family's events to the call actions; the removal event is connected
    // apart for every family.
    virtual void ConnectEvents(TUsbHidDevice& device);
    // Writes the call state to the device's lamps and ringer; nothing for family 1.
    virtual void ShowState(int32_t /*previous*/, int32_t /*state*/) {}
    // Family 1's button, a short press.
    void ButtonPressed();
    // States in which the handset going down or the button ends the call.
    static bool ClosesCall(int32_t state);

private:
    // The name the last EnumerateDevices listed for a device number ("---" when it is not
    // listed).
    std::string ListedName(TDirection direction, int32_t device);
    // The paired card's device of the sound server, opened through the ALSA pulse plugin,
    // under the card's name; `deviceId` gets the number of the card's own PCM in the list
    // (-1 when unlisted). None without a paired card or a server device on it.
    std::optional<TAlsaDevices::TDevice> ServerDevice(TDirection direction, int32_t& deviceId);
    // Starts and stops a terminal once, so that a server that refuses the device is
    // noticed before the call; logs why it failed.
    bool TestStart(CTerminal& terminal, TDirection direction);

    std::unique_ptr<IHidAccess> OwnedAccess;  // the system's, when none was given
    THidEnvironment Environment;
    std::unique_ptr<TUsbHidDevice> HidDevice;
    TLinkResult LinkResult = TLinkResult::NotFound;
    std::string LinkError;
};
