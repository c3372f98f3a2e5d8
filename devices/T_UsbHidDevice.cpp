/*
 * Drives linked HID headsets and phones. TPostedTimer is a thread that waits one interval per
 * epoch and posts each tick through the poster; a tick is dropped when Start or Stop has changed
 * the epoch since it was posted. Link opens the first matching enumerated device into one of two
 * slots and starts a reader thread, which posts each input report, or one removal, back through
 * the poster, tagged with the slot's generation. On the owner's thread HandleReport drops reports
 * of an earlier link and passes the rest to a per-family decoder. The decoders keep hook state in
 * atomics and fire copies of the registered handlers.
 */
#include "T_UsbHidDevice.h"

#include <condition_variable>
#include <cstdio>
#include <exception>
#include <set>

#include "T_HidApiAccess.h"

// ---------------------------------------------------------------------------------------
// TPostedTimer

struct TPostedTimer::TState {
    // Guards every field below; the timer thread holds it except while it posts, and posted ticks
    // take it only to check the epoch and copy Tick.
    std::mutex Lock;
    std::condition_variable_any Wake;  // waits that a stop request ends
    bool Running = false;
    uint64_t Epoch = 0;  // changes on every Start and Stop; a posted tick of another
                         // epoch is stale
    int32_t Interval = 0;
    std::function<void()> Tick;
};

TPostedTimer::TPostedTimer(THidPoster poster)
    : FPoster(std::move(poster)), FState(std::make_shared<TState>()) {
    // Captures this for the thread's own waits, but hands posted ticks only a weak reference to
    // the state, so a tick that runs after the timer is gone does nothing.
    FThread = std::jthread([this](std::stop_token stop) {
        std::weak_ptr<TState> weak = FState;
        std::unique_lock lock(FState->Lock);
        while (!stop.stop_requested()) {
            if (!FState->Running) {
                // The stop token also ends this wait, after which the loop condition exits.
                FState->Wake.wait(lock, stop, [this] { return FState->Running; });
                continue;
            }
            const uint64_t epoch = FState->Epoch;
            const bool changed =
                FState->Wake.wait_for(lock, stop, std::chrono::milliseconds(FState->Interval),
                                      [this, epoch] { return FState->Epoch != epoch; });
            // A changed epoch means Start or Stop ran during the wait, so the wait begins again
            // with the new interval instead of posting.
            if (changed || stop.stop_requested()) continue;
            // Unlocked while posting: a poster that runs the closure at once would otherwise block
            // forever on this non-recursive Lock inside the closure.
            lock.unlock();
            try {
                FPoster([weak, epoch] {
                    auto state = weak.lock();
                    if (!state) return;
                    std::function<void()> tick;
                    {
                        std::lock_guard guard(state->Lock);
                        // Example: Start gives epoch 5 and a tick for epoch 5 is posted; Stop then
                        // makes it 6 before the tick runs, so the tick returns here and nothing
                        // fires after Stop.
                        if (!state->Running || state->Epoch != epoch) return;
                        tick = state->Tick;
                    }
                    // Called after the guard is released, so the tick may call Start or Stop,
                    // which take Lock.
                    if (tick) tick();
                });
            } catch (...) {
                // A poster that fails loses this tick only; the next one is tried again.
            }
            lock.lock();
        }
    });
}

// Stop makes any queued tick stale; the stop request wakes the thread's waits, and the join
// happens here, while FPoster and FState, which the thread reaches through this, still exist.
TPostedTimer::~TPostedTimer() {
    Stop();
    FThread.request_stop();
    FThread = std::jthread();  // joins
}

void TPostedTimer::Start(int32_t intervalMilliseconds, std::function<void()> tick) {
    {
        std::lock_guard guard(FState->Lock);
        FState->Running = true;
        // Raising the epoch also while already running ends a wait in progress, so a restart
        // counts a full new interval.
        ++FState->Epoch;
        FState->Interval = intervalMilliseconds;
        FState->Tick = std::move(tick);
    }
    FState->Wake.notify_all();
}

void TPostedTimer::Stop() {
    {
        std::lock_guard guard(FState->Lock);
        FState->Running = false;
        ++FState->Epoch;
    }
    FState->Wake.notify_all();
}

bool TPostedTimer::IsRunning() const {
    std::lock_guard guard(FState->Lock);
    return FState->Running;
}

// ---------------------------------------------------------------------------------------
// TUsbHidDevice

TUsbHidDevice::TUsbHidDevice(THidPoster poster)
    : TUsbHidDevice(std::make_unique<THidApiAccess>(), std::move(poster)) {}

// The reference is taken before the body moves the pointer into FOwnedAccess; the object itself
// stays put, so FAccess stays valid for this object's life.
TUsbHidDevice::TUsbHidDevice(std::unique_ptr<IHidAccess> access, THidPoster poster)
    : TUsbHidDevice(*access, std::move(poster), nullptr) {
    FOwnedAccess = std::move(access);
}

TUsbHidDevice::TUsbHidDevice(IHidAccess& access, THidPoster poster,
                             std::unique_ptr<IButtonTimer> timer)
    : FAccess(&access),
      FPoster(std::move(poster)),
      FTimer(std::move(timer)),
      FSelf(std::make_shared<TUsbHidDevice*>(this)) {
    // Without an injected timer, the posted timer shares this object's poster, so ticks run on the
    // same thread as reports.
    if (!FTimer) FTimer = std::make_unique<TPostedTimer>(FPoster);
}

// FSelf goes first, so reports and removals posted from now on find no owner. The timer is stopped
// so no TimerTick reaches this, and each Unlink joins its reader.
TUsbHidDevice::~TUsbHidDevice() {
    FSelf.reset();
    FTimer->Stop();
    Unlink(SLOT_DEVICE);
    Unlink(SLOT_SECOND);
}

// FAMILY_YEALINK accepts any nonzero product of its vendor on the telephony page, so it also
// matches the devices of FAMILY_YEA_UH36 and FAMILY_YEA_B017.
bool TUsbHidDevice::Matches(int32_t family, const THidDeviceInfo& info) {
    const bool telephony = info.UsagePage == kTelephonyUsagePage;
    switch (static_cast<TFamily>(family)) {
        case FAMILY_CUFFIA_6012:
            return info.VendorId == 0x0D8C && info.ProductId == 0x013C;
        case FAMILY_SECOND:
            return info.VendorId == 0x045E && info.ProductId == 0xFFCA;
        case FAMILY_BLACKWIRE:
            return info.VendorId == 0x047F &&
                   (info.ProductId == 0xC056 || info.ProductId == 0xC023) && telephony;
        case FAMILY_YEA_UH36:
            return info.VendorId == 0x6993 && info.ProductId == 0xB021 && telephony;
        case FAMILY_YEA_B017:
            return info.VendorId == 0x6993 && info.ProductId == 0xB017 && telephony;
        case FAMILY_YEALINK:
            return info.VendorId == 0x6993 && info.ProductId != 0 && telephony;
        case FAMILY_NONE:
            break;
    }
    return false;
}

// Example: 0x000B gives "$000B"; the buffer holds the five characters and the terminator.
std::string TUsbHidDevice::HexId(uint16_t value) {
    char text[8];
    std::snprintf(text, sizeof(text), "$%04X", value);
    return text;
}

// Only enumerates, never opens, and reports the first match in enumeration order; an exception
// gives false with the last error set.
bool TUsbHidDevice::FindDevice(int32_t family, THidDeviceInfo& info) {
    try {
        for (const auto& candidate : FAccess->Enumerate()) {
            if (Matches(family, candidate)) {
                info = candidate;
                return true;
            }
        }
    } catch (const std::exception& e) {
        SetLastError(std::string("Exception on \"FindDevice\": ") + e.what());
    }
    return false;
}

TUsbHidDevice::TLinkResult TUsbHidDevice::Link(int32_t family) {
    try {
        // The check relies on the families being numbered 1 to 6 in declaration order.
        if (family < FAMILY_CUFFIA_6012 || family > FAMILY_YEALINK) {
            SetLastError("UsbHidDevice : no device family " + std::to_string(family));
            return TLinkResult::NotFound;
        }
        // Every family except FAMILY_SECOND shares slot 0, so linking one of them closes whatever
        // device that slot held.
        const int32_t index = family == FAMILY_SECOND ? SLOT_SECOND : SLOT_DEVICE;
        Unlink(index);
        // Kept across candidates with NoPermission outranking OpenFailed: a first match without
        // permission and a second that fails to open still give NoPermission, while the last error
        // describes the second.
        TLinkResult result = TLinkResult::NotFound;
        for (const auto& info : FAccess->Enumerate()) {
            if (!Matches(family, info)) continue;
            THidOpenResult opened = FAccess->Open(info.Path);
            if (!opened.Handle) {
                const std::string id = HexId(info.VendorId) + ":" + HexId(info.ProductId);
                if (opened.NoPermission) {
                    result = TLinkResult::NoPermission;
                    SetLastError("UsbHidDevice : " + id + " at " + info.Path +
                                 " found, no permission");
                } else {
                    if (result != TLinkResult::NoPermission) result = TLinkResult::OpenFailed;
                    SetLastError("UsbHidDevice : " + id + " at " + info.Path +
                                 " not opened: " + opened.Error);
                }
                continue;
            }
            // Cleared before the slot is filled, so hook state left from an earlier link cannot
            // turn the first report into a wrong edge.
            ResetFamily(family, info);
            std::lock_guard guard(FLock);
            TSlot& slot = FSlots[index];
            slot.Handle = std::move(opened.Handle);
            slot.Family = family;
            slot.Path = info.Path;
            StartReader(slot, index);
            return TLinkResult::Linked;
        }
        if (result == TLinkResult::NotFound)
            SetLastError("UsbHidDevice : no device of family " + std::to_string(family));
        return result;
    } catch (const std::exception& e) {
        SetLastError(std::string("Exception on \"LinkDevice\": ") + e.what());
        return TLinkResult::OpenFailed;
    }
}

// The three Yealink families share FYealinkOffHook; only FAMILY_YEALINK records the ids that
// GetVendorId and GetProductId show.
void TUsbHidDevice::ResetFamily(int32_t family, const THidDeviceInfo& info) {
    switch (static_cast<TFamily>(family)) {
        case FAMILY_CUFFIA_6012:
            FTimer->Stop();
            FPressed = false;
            FTickCount = 0;
            break;
        case FAMILY_SECOND:
            FSecondOffHook = false;
            break;
        case FAMILY_BLACKWIRE:
            FBlackWireOffHook = false;
            break;
        case FAMILY_YEALINK:
            FVendorId = info.VendorId;
            FProductId = info.ProductId;
            FYealinkOffHook = false;
            break;
        case FAMILY_YEA_UH36:
        case FAMILY_YEA_B017:
            FYealinkOffHook = false;
            break;
        case FAMILY_NONE:
            break;
    }
}

void TUsbHidDevice::StartReader(TSlot& slot, int32_t index) {
    // The counter starts at 0, so the first link gets 1, while Unlink writes 0, which reports
    // posted for a live link never carry.
    slot.Generation = ++FNextGeneration;
    // The reader gets its own share of the handle and the poster and only a weak reference to the
    // owner, so it never touches this directly.
    slot.Reader = std::jthread(ReadLoop, slot.Handle, FPoster, std::weak_ptr<TUsbHidDevice*>(FSelf),
                               index, slot.Generation);
}

// A timeout only lets the loop look at its stop request again. A failed read posts Removed once
// and ends the thread, and each report is copied into the closure that carries it.
void TUsbHidDevice::ReadLoop(std::stop_token stop, std::shared_ptr<IHidHandle> handle,
                             THidPoster poster, std::weak_ptr<TUsbHidDevice*> self, int32_t index,
                             uint32_t generation) {
    try {
        THidReport report;
        while (!stop.stop_requested()) {
            const THidReadResult result = handle->Read(report, kReadTimeoutMilliseconds);
            if (result == THidReadResult::Timeout) continue;
            // A read that returns after the stop request is dropped, so an unlinked slot gets no
            // new reports from it.
            if (stop.stop_requested()) return;
            if (result == THidReadResult::Failed) {
                poster([self, index, generation] {
                    if (auto owner = self.lock()) (*owner)->Removed(index, generation);
                });
                return;
            }
            poster([self, index, generation, report] {
                if (auto owner = self.lock()) (*owner)->HandleReport(index, generation, report);
            });
        }
    } catch (...) {
        // Nothing may escape a thread; the owner learns of a dead device from the monitor.
    }
}

// The slot is emptied under FLock, but the reader is stopped and joined outside it: a poster that
// runs work at once would have the reader itself lock FLock in HandleReport, which would never
// return while this thread held the lock and waited on the join.
bool TUsbHidDevice::Unlink(int32_t index) {
    std::shared_ptr<IHidHandle> handle;
    std::jthread reader;
    {
        std::lock_guard guard(FLock);
        TSlot& slot = FSlots[index];
        if (!slot.Handle) return false;
        handle = std::move(slot.Handle);
        reader = std::move(slot.Reader);
        slot.Family = FAMILY_NONE;
        slot.Path.clear();
        slot.Generation = 0;
    }
    reader.request_stop();
    // A poster that runs work at once may bring us here on the reader itself; it holds
    // the handle and ends by itself.
    if (reader.joinable() && reader.get_id() == std::this_thread::get_id()) reader.detach();
    return true;  // reader joins here, then the handle closes
}

// A removal posted by an earlier link's reader fails the generation check and is ignored. For slot
// 0 the timer stops, so no tick of the removed button fires, and OnRemoved runs only for the call
// whose Unlink really unlinked.
void TUsbHidDevice::Removed(int32_t index, uint32_t generation) {
    {
        std::lock_guard guard(FLock);
        if (FSlots[index].Generation != generation || !FSlots[index].Handle) return;
    }
    if (index == SLOT_DEVICE) FTimer->Stop();
    if (!Unlink(index)) return;
    // Copied under FLock and called without it, so the handler may link again or change handlers.
    const TRemovedEvent handler = CopyEvents().OnRemoved;
    if (handler) handler();
}

// Compares the linked paths with a fresh enumeration and passes each missing slot's current
// generation, so Removed's check accepts it.
void TUsbHidDevice::DeviceChange() {
    try {
        std::set<std::string> present;
        for (const auto& info : FAccess->Enumerate())
            present.insert(info.Path);
        for (int32_t index : {SLOT_DEVICE, SLOT_SECOND}) {
            uint32_t generation = 0;
            {
                std::lock_guard guard(FLock);
                const TSlot& slot = FSlots[index];
                if (!slot.Handle || present.count(slot.Path) != 0) continue;
                generation = slot.Generation;
            }
            Removed(index, generation);
        }
    } catch (const std::exception& e) {
        SetLastError(std::string("Exception on \"DeviceChange\": ") + e.what());
    }
}

bool TUsbHidDevice::HasDevice() const {
    std::lock_guard guard(FLock);
    return FSlots[SLOT_DEVICE].Handle != nullptr;
}

std::string TUsbHidDevice::GetDevicePath() const {
    std::lock_guard guard(FLock);
    return FSlots[SLOT_DEVICE].Path;
}

// The handle is copied under FLock and written outside it, so an Unlink during the write cannot
// close it mid-write. Example: SetRing(true) writes the bytes {2, 4}.
bool TUsbHidDevice::WriteOutput(uint8_t reportId, uint8_t value) {
    try {
        std::shared_ptr<IHidHandle> handle;
        {
            std::lock_guard guard(FLock);
            handle = FSlots[SLOT_DEVICE].Handle;
        }
        if (!handle) {
            SetLastError("UsbHidDevice : no device");
            return false;
        }
        const uint8_t report[2] = {reportId, value};
        if (handle->Write(report, sizeof(report))) return true;
        SetLastError("UsbHidDevice : output report " + std::to_string(reportId) + " not written");
        return false;
    } catch (const std::exception& e) {
        SetLastError(std::string("Exception on \"WriteOutput\": ") + e.what());
        return false;
    }
}

void TUsbHidDevice::SetOnReject(TButtonEvent handler) {
    std::lock_guard guard(FLock);
    FEvents.OnReject = std::move(handler);
}

void TUsbHidDevice::SetOnHookDown(TButtonEvent handler) {
    std::lock_guard guard(FLock);
    FEvents.OnHookDown = std::move(handler);
}

void TUsbHidDevice::SetOnHookUp(TButtonEvent handler) {
    std::lock_guard guard(FLock);
    FEvents.OnHookUp = std::move(handler);
}

void TUsbHidDevice::SetOnLongPress(TButtonEvent handler) {
    std::lock_guard guard(FLock);
    FEvents.OnLongPress = std::move(handler);
}

void TUsbHidDevice::SetOnRejectKey(TButtonEvent handler) {
    std::lock_guard guard(FLock);
    FEvents.OnRejectKey = std::move(handler);
}

void TUsbHidDevice::SetOnRemoved(TRemovedEvent handler) {
    std::lock_guard guard(FLock);
    FEvents.OnRemoved = std::move(handler);
}

// Handlers are always run from such a copy, so none runs under FLock and a setter called from
// inside a handler does not change the one running.
TUsbHidDevice::TEvents TUsbHidDevice::CopyEvents() const {
    std::lock_guard guard(FLock);
    return FEvents;
}

void TUsbHidDevice::Fire(const TButtonEvent& handler, int32_t family, int32_t reportId) {
    if (handler) handler(family, reportId);
}

// ---------------------------------------------------------------------------------------
// Input reports, on the owner's thread

void TUsbHidDevice::HandleReport(int32_t index, uint32_t generation, const THidReport& report) {
    try {
        int32_t family = FAMILY_NONE;
        bool hasHookDown = false;
        {
            std::lock_guard guard(FLock);
            const TSlot& slot = FSlots[index];
            // Drops reports posted by an earlier link or arriving after Unlink.
            if (slot.Generation != generation || !slot.Handle) return;
            family = slot.Family;
            hasHookDown = static_cast<bool>(FEvents.OnHookDown);
        }
        // Every family reads the first byte after the report id; a shorter report is noise.
        if (report.Data.empty()) return;
        // Without an OnHookDown handler, every family but FAMILY_SECOND is not decoded at all, so
        // its hook state does not advance either.
        if (family != FAMILY_SECOND && !hasHookDown) return;
        switch (static_cast<TFamily>(family)) {
            case FAMILY_CUFFIA_6012:
                DecodeCuffia(report);
                break;
            case FAMILY_SECOND:
                DecodeSecond(report);
                break;
            case FAMILY_BLACKWIRE:
                DecodeBlackWire(report);
                break;
            case FAMILY_YEA_UH36:
            case FAMILY_YEA_B017:
            case FAMILY_YEALINK:
                DecodeYealink(family, report);
                break;
            case FAMILY_NONE:
                break;
        }
    } catch (const std::exception& e) {
        SetLastError(std::string("Exception on \"HandleReport\": ") + e.what());
    }
}

void TUsbHidDevice::DecodeCuffia(const THidReport& report) {
    // Example: a press that is released before the first 300 ms tick fires OnHookDown from
    // TimerTick; a second press before that tick fires OnReject here; a press held for three ticks
    // fires OnLongPress.
    const bool down = (report.Data[0] & 0x10) != 0;
    if (!down) {
        FPressed = false;
        return;
    }
    // The device repeats the report while the button is held (other bits change); only
    // the change to pressed is a press, or a held button would count as a double press.
    if (FPressed.exchange(true)) return;
    // The first press starts the timer with no ticks counted, so the next step decides between
    // single, double and long press.
    if (!FTimer->IsRunning()) {
        FTickCount = 0;
        FTimer->Start(kButtonTimerMilliseconds, [this] { TimerTick(); });
    } else if (FTickCount == 0) {
        FTimer->Stop();
        Fire(CopyEvents().OnReject, FAMILY_CUFFIA_6012, report.ReportId);
    }
}

// Each tick while the button is held counts up; at kLongPressTicks (900 ms at 300 ms a tick)
// OnLongPress fires. A tick after release fires OnHookDown; both paths stop the timer and reset
// the count.
void TUsbHidDevice::TimerTick() {
    if (FPressed) {
        if (++FTickCount < kLongPressTicks) return;
        FTickCount = 0;
        FTimer->Stop();
        Fire(CopyEvents().OnLongPress, FAMILY_CUFFIA_6012, 0);
        return;
    }
    FTickCount = 0;
    FTimer->Stop();
    Fire(CopyEvents().OnHookDown, FAMILY_CUFFIA_6012, 0);
}

// Bit 0x01 is the hook state and fires only on a change; bit 0x02 fires OnLongPress on every
// report of id 5 that has it set.
void TUsbHidDevice::DecodeSecond(const THidReport& report) {
    if (report.ReportId != 5) return;
    const uint8_t value = report.Data[0];
    const TEvents events = CopyEvents();
    if ((value & 0x01) != 0 && !FSecondOffHook) {
        FSecondOffHook = true;
        Fire(events.OnHookUp, FAMILY_SECOND, report.ReportId);
    } else if ((value & 0x01) == 0 && FSecondOffHook) {
        FSecondOffHook = false;
        Fire(events.OnHookDown, FAMILY_SECOND, report.ReportId);
    }
    if ((value & 0x02) != 0) Fire(events.OnLongPress, FAMILY_SECOND, report.ReportId);
}

void TUsbHidDevice::DecodeBlackWire(const THidReport& report) {
    if (report.ReportId != 8) return;
    // Only a change of bit 0x02 in a report of id 8 fires, so repeated reports of the same state
    // do nothing.
    const bool offHook = (report.Data[0] & 0x02) != 0;
    if (offHook == FBlackWireOffHook) return;
    FBlackWireOffHook = offHook;
    const TEvents events = CopyEvents();
    Fire(offHook ? events.OnHookUp : events.OnHookDown, FAMILY_BLACKWIRE, report.ReportId);
}

void TUsbHidDevice::DecodeYealink(int32_t family, const THidReport& report) {
    if (report.ReportId != 2) return;
    const TEvents events = CopyEvents();
    // Only bits 0x40, 0x10, 0x02 and 0x01 count: for example 0x17 masks to 0x13 and fires
    // OnReject, while 0x11 masks to 0x11 and is ignored.
    switch (report.Data[0] & 0x53) {
        case 0x00:
        case 0x02:
            // The phone reports a hook change without its direction.
            if (FYealinkOffHook) {
                FYealinkOffHook = false;
                Fire(events.OnHookDown, family, report.ReportId);
            } else {
                FYealinkOffHook = true;
                Fire(events.OnHookUp, family, report.ReportId);
            }
            break;
        case 0x01:
            // A report with only bit 0x01 set fires OnHookUp only when the stored state was on
            // hook, so a repeat does not fire again.
            if (!FYealinkOffHook.exchange(true)) Fire(events.OnHookUp, family, report.ReportId);
            break;
        case 0x13:
            Fire(events.OnReject, family, report.ReportId);
            break;
        case 0x43:
            Fire(events.OnRejectKey, family, report.ReportId);
            break;
        default:
            break;
    }
}
