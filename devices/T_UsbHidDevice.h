// One supported USB headset or desk telephone among the PC's HID devices: its input
// reports become hook and button events, and the lamp and ringer operations write its
// 2-byte output reports. A HID controller creates one, links a device family and
// connects its call-state actions to the events.
//
// Threads: each linked device has a read thread that only reads and posts; decoding, the
// button timer's ticks and every event run on the owner's thread through the injected
// poster, so a handler may call back into this object. The public operations may be
// called from any thread; the destructor only from the owner's thread (posted work that
// arrives after it finds the object gone and does nothing). FLock guards the linked
// slots; no handler or poster is called while it is held.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "C_Object.h"
#include "I_HidAccess.h"

// Runs a closure on the owner's thread.
using THidPoster = std::function<void(std::function<void()>)>;

// The button timer: ticks on the owner's thread every interval until stopped. Tests drive
// a manual one; the program uses TPostedTimer.
class IButtonTimer {
public:
    virtual ~IButtonTimer() = default;
    virtual void Start(int32_t intervalMilliseconds, std::function<void()> tick) = 0;
    // No tick is delivered after Stop returns, even one already posted.
    virtual void Stop() = 0;
    virtual bool IsRunning() const = 0;
};

// A timer thread that posts its ticks through the poster.
class TPostedTimer : public IButtonTimer {
public:
    explicit TPostedTimer(THidPoster poster);
    ~TPostedTimer() override;
    void Start(int32_t intervalMilliseconds, std::function<void()> tick) override;
    void Stop() override;
    bool IsRunning() const override;

private:
    struct TState;
    THidPoster FPoster;
    std::shared_ptr<TState> FState;  // shared with posted ticks, which may outlive us
    std::jthread FThread;
};

class TUsbHidDevice : public CObject {
public:
    // Device families, the argument of LinkDevice.
    enum TFamily : int32_t {
        FAMILY_NONE = 0,
        FAMILY_CUFFIA_6012 = 1,  // 0x0D8C:0x013C, one button
        FAMILY_SECOND = 2,       // 0x045E:0xFFCA, linked in the second slot
        FAMILY_BLACKWIRE = 3,    // 0x047F:0xC056 or 0xC023, telephony usage page
        FAMILY_YEA_UH36 = 4,     // 0x6993:0xB021, telephony usage page
        FAMILY_YEA_B017 = 5,     // 0x6993:0xB017, telephony usage page
        FAMILY_YEALINK = 6       // 0x6993:any product, telephony usage page
    };

    enum class TLinkResult { Linked, NotFound, NoPermission, OpenFailed };

    // Called with the family (or the code of family 1's button) and the report id (0 for
    // events of the button timer).
    using TButtonEvent = std::function<void(int32_t family, int32_t reportId)>;
    using TRemovedEvent = std::function<void()>;

    static constexpr int32_t kButtonTimerMilliseconds = 300;
    static constexpr int32_t kLongPressTicks = 3;
    // How long a read waits before the read thread looks at its stop request again.
    static constexpr int32_t kReadTimeoutMilliseconds = 50;
    static constexpr uint16_t kTelephonyUsagePage = 0x0B;

    // Uses the system's HID devices (hidapi and udev) and a posted button timer.
    explicit TUsbHidDevice(THidPoster poster);
    // Holds access (it must outlive this object); a null timer means a posted timer.
    TUsbHidDevice(IHidAccess& access, THidPoster poster,
                  std::unique_ptr<IButtonTimer> timer = nullptr);
    ~TUsbHidDevice() override;

    std::string GetDefaultName() const override { return "UsbHidDevice"; }

    // True when a device of the family is present (enumeration only).
    static bool Matches(int32_t family, const THidDeviceInfo& info);

    // Claims the first matching device and resets that family's hook state. A device that
    // is present but cannot be opened gives NoPermission or OpenFailed, and the last error.
    TLinkResult Link(int32_t family);
    bool LinkDevice(int32_t family) { return Link(family) == TLinkResult::Linked; }
    // The first device of the family that is present, opened or not.
    bool FindDevice(int32_t family, THidDeviceInfo& info);

    bool HasDevice() const;
    // The hidraw node of the linked device (empty when none), to pair it with its sound card.
    std::string GetDevicePath() const;
    void ResetHook() { FYealinkOffHook = false; }

    // Lamp and ringer output reports on the linked device: false without a device or when
    // the write fails.
    bool SetLine(bool on) { return WriteOutput(kReportLine, on ? 1 : 0); }
    bool SetRinger(bool on) { return WriteOutput(kReportRinger, on ? 1 : 0); }
    bool SetInCall(bool on) { return WriteOutput(kReportYealink, on ? 1 : 0); }
    bool SetRing(bool on) { return WriteOutput(kReportYealink, on ? 4 : 0); }

    void SetOnReject(TButtonEvent handler);
    void SetOnHookDown(TButtonEvent handler);
    void SetOnHookUp(TButtonEvent handler);
    void SetOnLongPress(TButtonEvent handler);
    void SetOnRejectKey(TButtonEvent handler);
    void SetOnRemoved(TRemovedEvent handler);

    // Re-enumerates and reports a linked device that is no longer plugged in (a hidraw
    // removal seen by the monitor). Runs OnRemoved on the calling thread.
    void DeviceChange();

    // Of the family 6 device, for display ("$" and four hex digits).
    uint16_t GetVendorId() const { return FVendorId; }
    uint16_t GetProductId() const { return FProductId; }
    static std::string HexId(uint16_t value);

private:
    static constexpr uint8_t kReportLine = 23;
    static constexpr uint8_t kReportRinger = 24;
    static constexpr uint8_t kReportYealink = 2;

    enum TSlotIndex : int32_t { SLOT_DEVICE = 0, SLOT_SECOND = 1 };

    // A linked device: its handle and the thread that reads it. The reader shares the
    // handle, so that a reader left to end by itself never reads a closed device.
    struct TSlot {
        std::shared_ptr<IHidHandle> Handle;
        std::jthread Reader;
        int32_t Family = FAMILY_NONE;
        std::string Path;
        uint32_t Generation = 0;  // tells posted reports of an earlier link apart
    };

    struct TEvents {
        TButtonEvent OnReject, OnHookDown, OnHookUp, OnLongPress, OnRejectKey;
        TRemovedEvent OnRemoved;
    };

    TUsbHidDevice(std::unique_ptr<IHidAccess> access, THidPoster poster);
    bool WriteOutput(uint8_t reportId, uint8_t value);
    void ResetFamily(int32_t family, const THidDeviceInfo& info);
    void StartReader(TSlot& slot, int32_t index);
    static void ReadLoop(std::stop_token stop, std::shared_ptr<IHidHandle> handle,
                         THidPoster poster, std::weak_ptr<TUsbHidDevice*> self, int32_t index,
                         uint32_t generation);
    // Stops the reader, closes the handle and unlinks; true when something was linked.
    bool Unlink(int32_t index);
    void Removed(int32_t index, uint32_t generation);

    void HandleReport(int32_t index, uint32_t generation, const THidReport& report);
    void DecodeCuffia(const THidReport& report);
    void DecodeSecond(const THidReport& report);
    void DecodeBlackWire(const THidReport& report);
    void DecodeYealink(int32_t family, const THidReport& report);
    void TimerTick();
    TEvents CopyEvents() const;
    static void Fire(const TButtonEvent& handler, int32_t family, int32_t reportId);

    std::unique_ptr<IHidAccess> FOwnedAccess;
    IHidAccess* FAccess;
    THidPoster FPoster;
    std::unique_ptr<IButtonTimer> FTimer;

    mutable std::recursive_mutex FLock;
    std::array<TSlot, 2> FSlots;
    uint32_t FNextGeneration = 0;
    TEvents FEvents;

    // Hook and button state: changed on the owner's thread, read from others.
    std::atomic<bool> FPressed{false};
    std::atomic<int32_t> FTickCount{0};
    std::atomic<bool> FSecondOffHook{false};
    std::atomic<bool> FBlackWireOffHook{false};
    std::atomic<bool> FYealinkOffHook{false};
    std::atomic<uint16_t> FVendorId{0};
    std::atomic<uint16_t> FProductId{0};

    // Posted work holds a weak reference and does nothing once this is gone.
    std::shared_ptr<TUsbHidDevice*> FSelf;
};
