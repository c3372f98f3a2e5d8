// The USB HID device against the scripted HID fake: which devices each family claims,
// report decoding and the button timing per family (fixture scripts on a manual timer),
// events reaching the owner's thread only, the lamp and ringer output reports, removal
// (read failure or re-enumeration) unlinking the device, and the posted timer's stop.
// The hidapi and udev path itself is left to the uhid test.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "T_HidApiAccess.h"
#include "T_ScriptedHid.h"
#include "T_UsbHidDevice.h"

using namespace hid_test;

namespace {

THidDeviceInfo Info(uint16_t vendor, uint16_t product, uint16_t usagePage) {
    THidDeviceInfo info;
    info.VendorId = vendor;
    info.ProductId = product;
    info.UsagePage = usagePage;
    return info;
}

// One device of every family, plus a mouse that belongs to none.
struct TNamedDevice {
    const char* Name;
    THidDeviceInfo Info;
    bool ReportIds;
};
// Family 6 takes any telephone of the maker, so it comes first to be the one it claims.
// clang-format off
const TNamedDevice kDevices[] = {
    {"mouse", Info(0x046D, 0xC52B, 0x01), true},
    {"cuffia", Info(0x0D8C, 0x013C, 0x0C), false},
    {"second", Info(0x045E, 0xFFCA, 0x0C), true},
    {"blackwire", Info(0x047F, 0xC056, 0x0B), true},
    {"yealink", Info(0x6993, 0xB0A1, 0x0B), true},
    {"uh36", Info(0x6993, 0xB021, 0x0B), true},
    {"b017", Info(0x6993, 0xB017, 0x0B), true},
};
// clang-format on

// A device with every event recorded as "Name family/reportId".
class UsbHidDeviceTest : public ::testing::Test {
protected:
    UsbHidDeviceTest() {
        auto timer = std::make_unique<TManualTimer>();
        Timer = timer.get();
        Device = std::make_unique<TUsbHidDevice>(Hid, Queue.Poster(), std::move(timer));
        Record(true);
    }

    void AddAll() {
        for (const auto& device : kDevices)
            Hid.AddDevice(device.Name, device.Info, device.ReportIds);
    }

    void Record(bool withHookDown) {
        auto recorder = [this](const char* name) {
            return [this, name](int32_t family, int32_t reportId) {
                EXPECT_EQ(std::this_thread::get_id(), Owner) << name;
                Events.push_back(std::string(name) + " " + std::to_string(family) + "/" +
                                 std::to_string(reportId));
            };
        };
        Device->SetOnHookUp(recorder("HookUp"));
        Device->SetOnHookDown(withHookDown ? TUsbHidDevice::TButtonEvent(recorder("HookDown"))
                                           : nullptr);
        Device->SetOnReject(recorder("Reject"));
        Device->SetOnLongPress(recorder("LongPress"));
        Device->SetOnRejectKey(recorder("RejectKey"));
        Device->SetOnRemoved([this] {
            EXPECT_EQ(std::this_thread::get_id(), Owner);
            Events.push_back("Removed");
        });
    }

    // Plays a fixture script on the linked device and returns the events, "; " between.
    std::string Play(const std::string& script) {
        int32_t now = 0;
        for (const auto& step : ParseScript(script)) {
            Timer->Advance(step.Time - now);
            now = step.Time;
            if (step.Device == "-") continue;
            Hid.Inject(step.Device, step.Bytes);
            EXPECT_TRUE(Queue.RunOne()) << "report at " << step.Time << " not posted";
        }
        return TakeEvents();
    }

    std::string TakeEvents() {
        std::string text;
        for (const auto& event : Events)
            text += (text.empty() ? "" : "; ") + event;
        Events.clear();
        return text;
    }

    // Waits until the device's reader has seen the unplugging and posted it, and runs that.
    void RunRemoval() { EXPECT_TRUE(Queue.RunOne()); }

    const std::thread::id Owner = std::this_thread::get_id();
    TScriptedHid Hid;
    TPostQueue Queue;
    TManualTimer* Timer = nullptr;
    std::unique_ptr<TUsbHidDevice> Device;
    std::vector<std::string> Events;
};

TEST(UsbHidDeviceFamilies, MatchByVendorProductAndUsagePage) {
    struct TCase {
        int32_t Family;
        THidDeviceInfo Info;
        bool Matches;
    };
    const TCase cases[] = {
        {1, Info(0x0D8C, 0x013C, 0x0C), true},
        {1, Info(0x0D8C, 0x013D, 0x0C), false},
        {2, Info(0x045E, 0xFFCA, 0x01), true},
        {3, Info(0x047F, 0xC056, 0x0B), true},
        {3, Info(0x047F, 0xC023, 0x0B), true},
        {3, Info(0x047F, 0xC056, 0x0C), false},  // the headset's consumer collection
        {3, Info(0x047F, 0xC057, 0x0B), false},
        {4, Info(0x6993, 0xB021, 0x0B), true},
        {4, Info(0x6993, 0xB017, 0x0B), false},
        {5, Info(0x6993, 0xB017, 0x0B), true},
        {5, Info(0x6993, 0xB017, 0xFF00), false},
        {6, Info(0x6993, 0xB021, 0x0B), true},
        {6, Info(0x6993, 0x0001, 0x0B), true},
        {6, Info(0x6993, 0x0000, 0x0B), false},
        {6, Info(0x6994, 0xB021, 0x0B), false},
        {0, Info(0x0D8C, 0x013C, 0x0B), false},
        {7, Info(0x6993, 0xB021, 0x0B), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TUsbHidDevice::Matches(c.Family, c.Info), c.Matches)
            << "family " << c.Family << " " << TUsbHidDevice::HexId(c.Info.VendorId) << ":"
            << TUsbHidDevice::HexId(c.Info.ProductId) << " page " << c.Info.UsagePage;
}

TEST_F(UsbHidDeviceTest, LinkClaimsThePresentDeviceOrSaysWhyNot) {
    EXPECT_EQ(Device->Link(TUsbHidDevice::FAMILY_YEALINK), TUsbHidDevice::TLinkResult::NotFound);
    EXPECT_FALSE(Device->HasDevice());

    Hid.AddDevice("locked", Info(0x6993, 0xB021, 0x0B), true, /*noPermission=*/true);
    EXPECT_EQ(Device->Link(TUsbHidDevice::FAMILY_YEA_UH36),
              TUsbHidDevice::TLinkResult::NoPermission);
    EXPECT_NE(Device->GetLastError().find("found, no permission"), std::string::npos)
        << Device->GetLastError();
    EXPECT_FALSE(Device->HasDevice());

    // A second telephone of the family that may be opened is claimed instead.
    Hid.AddDevice("yealink", Info(0x6993, 0xB0A1, 0x0B));
    EXPECT_EQ(Device->Link(TUsbHidDevice::FAMILY_YEALINK), TUsbHidDevice::TLinkResult::Linked);
    EXPECT_TRUE(Device->HasDevice());
    EXPECT_EQ(Device->GetDevicePath(), "/dev/hidraw-yealink");
    EXPECT_EQ(TUsbHidDevice::HexId(Device->GetVendorId()), "$6993");
    EXPECT_EQ(TUsbHidDevice::HexId(Device->GetProductId()), "$B0A1");
    EXPECT_EQ(Hid.OpenHandles("yealink"), 1);

    // Linking again releases the earlier handle first.
    EXPECT_TRUE(Device->LinkDevice(TUsbHidDevice::FAMILY_YEALINK));
    EXPECT_EQ(Hid.OpenHandles("yealink"), 1);
    Device.reset();
    EXPECT_EQ(Hid.OpenHandles("yealink"), 0);
}

// Report decoding and button timing per family: the script, then the events it gives.
TEST_F(UsbHidDeviceTest, ReportsBecomeEventsPerFamily) {
    AddAll();
    struct TCase {
        int32_t Family;
        const char* Script;
        const char* Events;
    };
    const TCase cases[] = {
        // One button: a short press is hook-down after the first tick...
        {1, "0 cuffia 10\n100 cuffia 00\n300 -", "HookDown 1/0"},
        // ...a press released after the first tick still counts as short...
        {1, "0 cuffia 10\n400 cuffia 00\n600 -", "HookDown 1/0"},
        // ...held for three ticks it is a long press, and its release nothing more...
        {1, "0 cuffia 10\n899 -", ""},
        {1, "0 cuffia 10\n900 -\n1000 cuffia 00\n2000 -", "LongPress 1/0"},
        // ...pressed twice before the first tick it is a reject, with no hook-down after.
        {1, "0 cuffia 10\n50 cuffia 00\n100 cuffia 10\n150 cuffia 00\n900 -", "Reject 1/0"},
        // Reports repeated while the button is held (other bits change) are one press.
        {1, "0 cuffia 10\n50 cuffia 11\n100 cuffia 12\n900 -", "LongPress 1/0"},
        // A second press after the first tick is ignored; the press still ends as short.
        {1, "0 cuffia 10\n350 cuffia 00\n400 cuffia 10\n450 cuffia 00\n600 -", "HookDown 1/0"},
        // After a short press has been reported, the next press starts afresh.
        {1, "0 cuffia 10\n50 cuffia 00\n350 cuffia 10\n400 cuffia 00\n650 -",
         "HookDown 1/0; HookDown 1/0"},
        // Other bits and an empty report are no press.
        {1, "0 cuffia 0F\n10 cuffia\n900 -", ""},

        {2, "0 second 05 01\n10 second 05 01\n20 second 05 00", "HookUp 2/5; HookDown 2/5"},
        {2, "0 second 05 02\n10 second 05 03", "LongPress 2/5; HookUp 2/5; LongPress 2/5"},
        {2, "0 second 04 01\n10 second 05", ""},

        // Off-hook once, however often the same report repeats.
        {3, "0 blackwire 08 02\n10 blackwire 08 02\n20 blackwire 08 00\n30 blackwire 08 00",
         "HookUp 3/8; HookDown 3/8"},
        {3, "0 blackwire 07 02\n10 blackwire 08\n20 blackwire", ""},

        // The hook key toggles; 0x01 only lifts.
        {4, "0 uh36 02 02\n10 uh36 02 02", "HookUp 4/2; HookDown 4/2"},
        {4, "0 uh36 02 00\n10 uh36 02 01\n20 uh36 02 00", "HookUp 4/2; HookDown 4/2"},
        {4, "0 uh36 02 01\n10 uh36 02 01", "HookUp 4/2"},
        {5, "0 b017 02 13\n10 b017 02 43", "Reject 5/2; RejectKey 5/2"},
        // Bits outside the mask do not change the meaning; unknown values do nothing.
        {6, "0 yealink 02 A1\n10 yealink 02 BF\n20 yealink 02 40\n30 yealink 02 10",
         "HookUp 6/2; Reject 6/2"},
        // Short reports and reports of other ids are ignored.
        {6, "0 yealink 02\n10 yealink\n20 yealink 03 02\n30 yealink 01 01", ""},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(Device->LinkDevice(c.Family)) << c.Family;  // fresh hook state
        EXPECT_EQ(Play(c.Script), c.Events) << "family " << c.Family << ":\n" << c.Script;
        Timer->Stop();
    }
}

TEST_F(UsbHidDeviceTest, WithoutHookDownHandlerOnlyTheSecondSlotDecodes) {
    AddAll();
    Record(false);
    ASSERT_TRUE(Device->LinkDevice(TUsbHidDevice::FAMILY_YEALINK));
    EXPECT_EQ(Play("0 yealink 02 02\n10 yealink 02 13"), "");
    ASSERT_TRUE(Device->LinkDevice(TUsbHidDevice::FAMILY_CUFFIA_6012));
    EXPECT_EQ(Play("0 cuffia 10\n900 -"), "");
    ASSERT_TRUE(Device->LinkDevice(TUsbHidDevice::FAMILY_SECOND));
    EXPECT_EQ(Play("0 second 05 01"), "HookUp 2/5");
}

TEST_F(UsbHidDeviceTest, ResetHookForgetsTheTelephoneIsOffHook) {
    AddAll();
    ASSERT_TRUE(Device->LinkDevice(TUsbHidDevice::FAMILY_YEA_UH36));
    EXPECT_EQ(Play("0 uh36 02 01"), "HookUp 4/2");
    Device->ResetHook();
    EXPECT_EQ(Play("0 uh36 02 01"), "HookUp 4/2");
}

TEST_F(UsbHidDeviceTest, OutputReportsAreWrittenAndTheirResultReturned) {
    AddAll();
    struct TCase {
        const char* Name;
        bool (TUsbHidDevice::*Set)(bool);
        bool On;
        std::vector<uint8_t> Report;
    };
    const TCase cases[] = {
        {"SetLine on", &TUsbHidDevice::SetLine, true, {23, 1}},
        {"SetLine off", &TUsbHidDevice::SetLine, false, {23, 0}},
        {"SetRinger on", &TUsbHidDevice::SetRinger, true, {24, 1}},
        {"SetRinger off", &TUsbHidDevice::SetRinger, false, {24, 0}},
        {"SetInCall on", &TUsbHidDevice::SetInCall, true, {2, 1}},
        {"SetInCall off", &TUsbHidDevice::SetInCall, false, {2, 0}},
        {"SetRing on", &TUsbHidDevice::SetRing, true, {2, 4}},
        {"SetRing off", &TUsbHidDevice::SetRing, false, {2, 0}},
    };
    // Without a device nothing is sent.
    for (const auto& c : cases)
        EXPECT_FALSE((*Device.*c.Set)(c.On)) << c.Name;

    ASSERT_TRUE(Device->LinkDevice(TUsbHidDevice::FAMILY_BLACKWIRE));
    for (const auto& c : cases) {
        EXPECT_TRUE((*Device.*c.Set)(c.On)) << c.Name;
        const auto written = Hid.Written("blackwire");
        ASSERT_FALSE(written.empty());
        EXPECT_EQ(written.back(), c.Report) << c.Name;
    }

    // A write the device refuses is a failure, not a success.
    Hid.State("blackwire")->FailWrites = true;
    EXPECT_FALSE(Device->SetLine(true));
    EXPECT_NE(Device->GetLastError().find("not written"), std::string::npos);
}

TEST_F(UsbHidDeviceTest, UnpluggingTheLinkedDeviceUnlinksItOnce) {
    AddAll();
    ASSERT_TRUE(Device->LinkDevice(TUsbHidDevice::FAMILY_YEALINK));
    ASSERT_TRUE(Device->SetInCall(true));

    // Another HID device leaving is not ours.
    Hid.Unplug("mouse");
    Device->DeviceChange();
    EXPECT_EQ(TakeEvents(), "");
    EXPECT_TRUE(Device->HasDevice());

    Hid.Unplug("yealink");
    RunRemoval();
    EXPECT_EQ(TakeEvents(), "Removed");
    EXPECT_FALSE(Device->HasDevice());
    EXPECT_EQ(Device->GetDevicePath(), "");
    EXPECT_EQ(Hid.OpenHandles("yealink"), 0);  // reader stopped and handle closed
    EXPECT_FALSE(Device->SetInCall(false));
    EXPECT_EQ(Hid.Written("yealink").size(), 1u);

    // The monitor's report of the same removal comes too late to count twice.
    Device->DeviceChange();
    Queue.RunPending();
    EXPECT_EQ(TakeEvents(), "");
}

TEST_F(UsbHidDeviceTest, RemovalSeenByEnumerationStopsTheReader) {
    AddAll();
    ASSERT_TRUE(Device->LinkDevice(TUsbHidDevice::FAMILY_CUFFIA_6012));
    EXPECT_EQ(Play("0 cuffia 10"), "");  // button timer running
    Hid.Unplug("cuffia", /*failReads=*/false);
    Device->DeviceChange();
    EXPECT_EQ(TakeEvents(), "Removed");
    EXPECT_EQ(Hid.OpenHandles("cuffia"), 0);
    EXPECT_FALSE(Timer->IsRunning());  // no short press reported from a gone button
    Queue.RunPending();
    EXPECT_EQ(TakeEvents(), "");
}

TEST_F(UsbHidDeviceTest, ReportsOfAnEarlierLinkOrAfterDestructionAreDropped) {
    AddAll();
    ASSERT_TRUE(Device->LinkDevice(TUsbHidDevice::FAMILY_YEALINK));
    Hid.Inject("yealink", {0x02, 0x01});
    ASSERT_TRUE(Queue.WaitPending());
    ASSERT_TRUE(Device->LinkDevice(TUsbHidDevice::FAMILY_YEALINK));  // relink: new generation
    Queue.RunPending();
    EXPECT_EQ(TakeEvents(), "");

    Hid.Inject("yealink", {0x02, 0x01});
    ASSERT_TRUE(Queue.WaitPending());
    Hid.Unplug("yealink");
    Device.reset();  // joins the reader
    Queue.RunPending();
    EXPECT_EQ(TakeEvents(), "");
}

TEST(PostedTimer, TicksAreDeliveredThroughThePosterAndNotAfterStop) {
    TPostQueue queue;
    TPostedTimer timer(queue.Poster());
    std::atomic<int> ticks{0};
    timer.Start(1, [&] { ++ticks; });
    EXPECT_TRUE(timer.IsRunning());
    ASSERT_TRUE(queue.RunOne());
    EXPECT_EQ(ticks, 1);

    // A tick already posted when the timer stops is not delivered.
    ASSERT_TRUE(queue.WaitPending());
    timer.Stop();
    EXPECT_FALSE(timer.IsRunning());
    queue.RunPending();
    EXPECT_EQ(ticks, 1);

    // Nor one posted before a restart.
    timer.Start(1, [&] { ticks += 100; });
    ASSERT_TRUE(queue.WaitPending());
    timer.Start(1000000, [&] { ticks += 10000; });
    queue.RunPending();
    EXPECT_EQ(ticks, 1);
}

TEST(HidReportDescriptor, ReportIdsAreFoundOnlyAsItems) {
    struct TCase {
        const char* Name;
        std::vector<uint8_t> Descriptor;
        bool ReportIds;
    };
    const TCase cases[] = {
        {"empty", {}, false},
        // Usage Page (Telephony), Usage (Headset), Collection, Report ID 2, ...
        {"telephony with id", {0x05, 0x0B, 0x09, 0x05, 0xA1, 0x01, 0x85, 0x02, 0xC0}, true},
        // Report Size 0x85 carries the byte as data, not as an item.
        {"0x85 as data", {0x05, 0x0C, 0x75, 0x85, 0x95, 0x01, 0xC0}, false},
        // A 4-byte item whose data holds 0x85.
        {"0x85 in long data", {0x27, 0x85, 0x85, 0x85, 0x85, 0xC0}, false},
        // A long item skips its data.
        {"long item", {0xFE, 0x02, 0x10, 0x85, 0x85}, false},
        {"id after long item", {0xFE, 0x01, 0x10, 0x85, 0x85, 0x01}, true},
        {"cut short", {0x05}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(THidApiAccess::UsesReportIds(c.Descriptor), c.ReportIds) << c.Name;
}

}  // namespace
