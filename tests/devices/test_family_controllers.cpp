// The controllers of USB headsets and desk telephones against the scripted HID fake and
// scripted sound device lists: which controller finds its devices (and says so when its
// HID device is present but may not be opened), the device's hook and button reports
// turned into call actions by call state, the call state written to lamps and ringers,
// and the linked device's removal. Report decoding and the button timing as such are in
// test_usb_hid_device.cpp; device choice by name in test_generic_controller.cpp.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "C_Cuffia6012Controller.h"
#include "C_PlantronicsBlackWireController.h"
#include "C_YeaUH36Controller.h"
#include "C_YealinkController.h"
#include "T_ScriptedHid.h"
#include "controller_test_support.h"

using namespace controller_test;
using namespace hid_test;

namespace {

enum TKind { CUFFIA, BLACKWIRE, UH36, YEALINK };

// The array's order must follow TKind's order, since the enum value is the index; it is used only
// to label traces.
const char* KindName(TKind kind) {
    static const char* names[] = {"Cuffia6012", "BlackWire", "UH36", "Yealink"};
    return names[kind];
}

// A family controller on scripted sound devices, a fake ringer and fake terminals.
template <class TController>
class TListed : public TController {
public:
    // The environment goes to the family controller unchanged, and the names become what
    // ListDevices returns for both directions.
    TListed(THidEnvironment environment, std::vector<std::string> devices)
        : TController(std::move(environment)), Devices(std::move(devices)) {}

    // The device number the HID device's own card has in the list; none: as the system says.
    std::optional<int32_t> Paired;
    // This is the device number of the last play terminal made. It stays -100 when Init never
    // makes one, which no listed index equals.
    int32_t PlayDevice = -100;

protected:
    // A set Paired wins. Otherwise the family controller's own answer is used, and
    // TheHidDevicesOwnCardWinsOverNames exercises both paths.
    std::optional<int32_t> PairedDevice(CAudioController::TDirection direction) override {
        return Paired ? Paired : TController::PairedDevice(direction);
    }
    // Play and record get the same scripted list, so both are chosen by index from the same names.
    std::vector<std::string> ListDevices(CAudioController::TDirection) override { return Devices; }
    std::unique_ptr<IRinger> CreateRinger() override { return std::make_unique<TFakeRinger>(); }
    // The chosen id is recorded before a fake terminal is handed back, so a test can read which
    // list index Init settled on.
    std::unique_ptr<CPlayTerminal> NewPlayTerminal(int32_t deviceId, bool) override {
        PlayDevice = deviceId;
        return std::make_unique<TFakePlayTerminal>(deviceId);
    }
    // The record side gets a real CRecAudioTerminal over a fake capture device, so no sound
    // hardware is opened.
    std::unique_ptr<CRecAudioTerminal> NewRecTerminal(int32_t deviceId, bool) override {
        return std::make_unique<CRecAudioTerminal>(deviceId, false,
                                                   std::make_unique<TFakeRecDevice>());
    }

private:
    // The position of a name in this list is the device number that the controller chooses and
    // records.
    std::vector<std::string> Devices;
};

// Only vendor, product and usage page are set. The path keeps its default unless a test fills it,
// as the Init table does per device.
THidDeviceInfo Info(uint16_t vendor, uint16_t product, uint16_t usagePage) {
    THidDeviceInfo info;
    info.VendorId = vendor;
    info.ProductId = product;
    info.UsagePage = usagePage;
    return info;
}

// The sound device and the HID device of each kind as the system would list them.
struct TKindDevices {
    std::string Sound;
    THidDeviceInfo Hid;
    // This is passed to the fake's AddDevice. Only the Cuffia device has it off, and its
    // event-test reports carry no leading id byte ({0x10}), while the others start with one ({8,
    // 0x02}).
    bool ReportIds;
};
// Every kind except Cuffia uses HID usage page 0x0B, the telephony page. The Init table shows a
// Yealink on page 0x0C is not found.
TKindDevices DevicesOf(TKind kind) {
    switch (kind) {
        case CUFFIA:
            return {"USB PNP Sound Device, USB Audio", Info(0x0D8C, 0x013C, 0x0C), false};
        case BLACKWIRE:
            return {"Plantronics Blackwire 3220 Series, USB Audio", Info(0x047F, 0xC056, 0x0B),
                    true};
        case UH36:
            return {"Yealink UH36, USB Audio", Info(0x6993, 0xB021, 0x0B), true};
        case YEALINK:
            return {"Yealink USB-P1K, USB Audio", Info(0x6993, 0xB0A1, 0x0B), true};
    }
    // This is reached by no TKind value and gives an empty description.
    return {};
}

// One controller of a kind, its HID device named "device" in the fake, the owner's thread
// as a queue and the button timer by hand; every call action is recorded.
class FamilyControllerTest : public ::testing::Test {
protected:
    // The controller reaches the fake through Access and posts its device work into Queue, to run
    // only when the test drains it. Every timer it asks for is a manual one, so a test moves time
    // by hand.
    THidEnvironment Environment() {
        THidEnvironment environment;
        environment.Access = Hid.get();
        environment.Poster = Queue.Poster();
        // Timer points at the last timer made. That timer is owned by the controller and is valid
        // only while that controller lives.
        environment.MakeTimer = [this] {
            auto timer = std::make_unique<TManualTimer>();
            Timer = timer.get();
            return timer;
        };
        return environment;
    }

    // All four TListed types are held as CCuffia6012Controller, so each family derives from it.
    // Every call action is recorded as one word in Actions.
    void Make(TKind kind, std::vector<std::string> sound) {
        switch (kind) {
            case CUFFIA:
                Controller = std::make_unique<TListed<CCuffia6012Controller>>(Environment(), sound);
                break;
            case BLACKWIRE:
                Controller = std::make_unique<TListed<CPlantronicsBlackWireController>>(
                    Environment(), sound);
                break;
            case UH36:
                Controller = std::make_unique<TListed<CYeaUH36Controller>>(Environment(), sound);
                break;
            case YEALINK:
                Controller = std::make_unique<TListed<CYealinkController>>(Environment(), sound);
                break;
        }
        // The handlers are set after construction but before any Init, so no action can fire
        // unrecorded.
        Controller->onAcceptCall = [this] { Actions.push_back("accept"); };
        Controller->onRejectCall = [this] { Actions.push_back("reject"); };
        Controller->onCloseCall = [this] { Actions.push_back("close"); };
        Controller->onBringFormOnForeground = [this] { Actions.push_back("front"); };
    }

    // The kind's sound and HID devices present, and the controller initialised.
    void Start(TKind kind) {
        // The HID device is added before the controller is made, because Init looks for it in the
        // fake.
        const TKindDevices devices = DevicesOf(kind);
        Hid->AddDevice("device", devices.Hid, devices.ReportIds);
        // An unrelated card comes first, so the family's card is device number 1, not 0.
        Make(kind, {"HDA Intel PCH, ALC257 Analog", devices.Sound});
        // An ASSERT inside this helper returns only from Start, so a caller goes on after a failed
        // Init unless it checks for failure itself.
        ASSERT_TRUE(Controller->Init(false)) << Factory->LogText();
    }

    // Sends one report and runs what the device posts for it.
    void Send(const std::vector<uint8_t>& bytes) {
        // Each injected report must make the device post work, or RunOne fails. Even the ignored
        // BlackWire report with id 9 posts something.
        Hid->Inject("device", bytes);
        ASSERT_TRUE(Queue.RunOne());
    }

    // Actions are joined with single spaces and then cleared, so two lifts read "front front" and
    // the next check sees only later actions.
    std::string TakeActions() {
        std::string text;
        for (const std::string& action : Actions)
            text += (text.empty() ? "" : " ") + action;
        Actions.clear();
        return text;
    }

    // This is declared before Controller, so the factory and its log outlive the controller when
    // the fixture is torn down.
    std::unique_ptr<TTestFactory> Factory = std::make_unique<TTestFactory>();
    // A fresh fake with no devices; the controller on the previous one goes first.
    void Fresh() {
        // The controller goes first so it closes its handles on the old fake. Pending posted work
        // is drained next, so none of it runs against the next controller.
        Controller.reset();
        Queue.RunPending();
        Hid = std::make_unique<TScriptedHid>();
    }

    std::unique_ptr<TScriptedHid> Hid = std::make_unique<TScriptedHid>();
    // This stands in for the owner's thread. Posted work runs only through RunOne or RunPending.
    TPostQueue Queue;
    TManualTimer* Timer = nullptr;
    std::unique_ptr<CCuffia6012Controller> Controller;
    std::vector<std::string> Actions;
};

// Each case builds a controller over its own fake and its own log, then checks Init, the link
// result and one log line. It also checks that destroying the controller leaves no handle open.
TEST_F(FamilyControllerTest, InitNeedsTheSoundDeviceAndAnOpenableHidDevice) {
    using TLink = CCuffia6012Controller::TLinkResult;
    struct TCase {
        const char* Name;
        TKind Kind;
        std::vector<std::string> Sound;
        std::vector<THidDeviceInfo> Hid;
        bool NoPermission;
        bool Initialised;
        TLink Link;
        const char* Log;  // a line the log holds
    };
    // Worked example: the not-permitted case's one device gets path /dev/hidraw-0 below. Its
    // expected log line quotes that path with vendor and product as $6993:$B0A1.
    const TCase cases[] = {
        {"Yealink phone",
         YEALINK,
         {"Yealink USB-P1K, USB Audio"},
         {Info(0x6993, 0xB0A1, 0x0B)},
         false,
         true,
         TLink::Linked,
         "DoInit after .IsCuffiaActive: -1"},
        {"Yealink without its HID device",
         YEALINK,
         {"Yealink USB-P1K, USB Audio"},
         {Info(0x046D, 0xC52B, 0x01)},
         false,
         false,
         TLink::NotFound,
         "DoInit after .IsCuffiaActive: 0"},
        {"Yealink HID not telephony",
         YEALINK,
         {"Yealink USB-P1K, USB Audio"},
         {Info(0x6993, 0xB0A1, 0x0C)},
         false,
         false,
         TLink::NotFound,
         "DoInit after .IsCuffiaActive: 0"},
        {"Yealink not permitted",
         YEALINK,
         {"Yealink USB-P1K, USB Audio"},
         {Info(0x6993, 0xB0A1, 0x0B)},
         true,
         false,
         TLink::NoPermission,
         "$6993:$B0A1 at /dev/hidraw-0 found, no permission"},
        {"Yealink without its sound device",
         YEALINK,
         {"HDA Intel PCH, ALC257 Analog"},
         {Info(0x6993, 0xB0A1, 0x0B)},
         false,
         false,
         TLink::NotFound,
         "CTerminalController -  Device not present"},
        {"BlackWire C056",
         BLACKWIRE,
         {"Plantronics Blackwire 3220 Series"},
         {Info(0x047F, 0xC056, 0x0B)},
         false,
         true,
         TLink::Linked,
         "DoInit end"},
        {"BlackWire C023 by model number",
         BLACKWIRE,
         {"Plantronics C310, USB Audio"},
         {Info(0x047F, 0xC023, 0x0B)},
         false,
         true,
         TLink::Linked,
         "DoInit end"},
        {"BlackWire other product",
         BLACKWIRE,
         {"Plantronics Blackwire 3220 Series"},
         {Info(0x047F, 0xC011, 0x0B)},
         false,
         false,
         TLink::NotFound,
         "DoInit end"},
        {"UH36 headset",
         UH36,
         {"Yealink UH36, USB Audio"},
         {Info(0x6993, 0xB021, 0x0B)},
         false,
         true,
         TLink::Linked,
         "DoInit end"},
        {"UH36 takes only its own product",
         UH36,
         {"Yealink UH36, USB Audio"},
         {Info(0x6993, 0xB0A1, 0x0B)},
         false,
         false,
         TLink::NotFound,
         "DoInit end"},
        {"Cuffia headset",
         CUFFIA,
         {"C-Media USB Headphone Set"},
         {Info(0x0D8C, 0x013C, 0x0C)},
         false,
         true,
         TLink::Linked,
         "DoInit end"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TScriptedHid hid;
        // Devices are named hid0, hid1 … with a path from the same index. Every device is added
        // with report ids on, and NoPermission applies to all of a case's devices.
        for (size_t i = 0; i < c.Hid.size(); ++i) {
            THidDeviceInfo info = c.Hid[i];
            info.Path = "/dev/hidraw-" + std::to_string(i);
            hid.AddDevice("hid" + std::to_string(i), info, true, c.NoPermission);
        }
        // The fixture's queue and timer are reused, but Access points at this case's fake instead
        // of the fixture's.
        THidEnvironment environment = Environment();
        environment.Access = &hid;
        // A log of the case's own.
        Factory.reset();
        Factory = std::make_unique<TTestFactory>();
        std::unique_ptr<CCuffia6012Controller> controller;
        switch (c.Kind) {
            case CUFFIA:
                controller = std::make_unique<TListed<CCuffia6012Controller>>(environment, c.Sound);
                break;
            case BLACKWIRE:
                controller = std::make_unique<TListed<CPlantronicsBlackWireController>>(environment,
                                                                                        c.Sound);
                break;
            case UH36:
                controller = std::make_unique<TListed<CYeaUH36Controller>>(environment, c.Sound);
                break;
            case YEALINK:
                controller = std::make_unique<TListed<CYealinkController>>(environment, c.Sound);
                break;
        }
        // Init's result, IsConnected and a Linked result are expected to agree. NotFound and
        // NoPermission both leave the controller unconnected.
        EXPECT_EQ(controller->Init(false), c.Initialised);
        EXPECT_EQ(controller->IsConnected(), c.Initialised) << Factory->LogText();
        EXPECT_EQ(controller->GetLinkResult(), c.Link);
        const std::string log = Factory->LogText();
        EXPECT_NE(log.find(c.Log), std::string::npos) << log;
        if (c.Initialised) {
            // Every case lists the family's card first, so a linked controller keeps sound[0] as
            // its play name.
            EXPECT_EQ(controller->GetPlayDeviceName(), c.Sound[0]);
        }
        if (c.NoPermission) {
            EXPECT_NE(controller->GetLinkError().find("found, no permission"), std::string::npos);
        }
        // Destroying the controller must close every handle on the case's devices. This includes
        // devices it found but was not permitted to use, and devices it never matched.
        controller.reset();
        for (size_t i = 0; i < c.Hid.size(); ++i)
            EXPECT_EQ(hid.OpenHandles("hid" + std::to_string(i)), 0) << "closed with it";
    }
}

TEST_F(FamilyControllerTest, TheHidDevicesOwnCardWinsOverNames) {
    // Its card is listed under a name that holds none of the family's names.
    const std::vector<std::string> sound = {"Yealink Other, USB Audio", "USB Audio Device"};
    // The HID device uses AddDevice's default for the fourth argument, so it can be opened.
    Hid->AddDevice("device", DevicesOf(YEALINK).Hid);
    struct TCase {
        std::optional<int32_t> Paired;
        int32_t Device;
    };
    // With Paired set to 1, "USB Audio Device" is chosen for play and record. With nothing set,
    // the controller's own answer on this fake leaves the name match, index 0.
    for (const TCase c : {TCase{1, 1}, TCase{std::nullopt, 0}}) {
        SCOPED_TRACE(c.Device);
        // Each pass makes a new controller on the same fake. The previous one is destroyed at the
        // end of its pass.
        TListed<CYealinkController> controller(Environment(), sound);
        controller.Paired = c.Paired;
        ASSERT_TRUE(controller.Init(false));
        EXPECT_EQ(controller.PlayDevice, c.Device);
        EXPECT_EQ(controller.GetPlayDeviceName(), sound[c.Device]);
        EXPECT_EQ(controller.GetRecDeviceName(), sound[c.Device]);
    }
}

TEST_F(FamilyControllerTest, YealinkShowsItsProductId) {
    Start(YEALINK);
    // Worked example: product 0xB0A1 shows as "$B0A1", the same form the Init table's permission
    // log uses.
    EXPECT_EQ(static_cast<CYealinkController&>(*Controller).ProductIdText(), "$B0A1");
    EXPECT_EQ(static_cast<CYealinkController&>(*Controller).FamilyName(), "Yealink");
}

// What each device event does in each call state (0 idle ... 7 terminated).
TEST_F(FamilyControllerTest, DeviceEventsBecomeCallActionsByState) {
    struct TCase {
        const char* Name;
        TKind Kind;
        std::vector<std::vector<uint8_t>> Setup;  // sent in state 7, where nothing acts
        std::vector<std::vector<uint8_t>> Event;
        int32_t ButtonMilliseconds;  // the button timer after the event (family 1)
        // This is indexed by call state 0 to 7. An empty string expects no action, and so does a
        // null entry, since a case given {} leaves every entry null.
        const char* ByState[8];
    };
    // Cuffia's press is {0x10} and its release {0x00}. A release within the 300 ms advanced gives
    // a short press, while a press held 900 ms acts in no state. UH36 sends the same {2, 0x02} for
    // both lift and hang-up.
    const TCase cases[] = {
        {"button short press",
         CUFFIA,
         {},
         {{0x10}, {0x00}},
         300,
         {"front", "close", "close", "close", "", "accept", "close", ""}},
        {"button long press", CUFFIA, {}, {{0x10}}, 900, {"", "", "", "", "", "", "", ""}},
        {"BlackWire handset up",
         BLACKWIRE,
         {},
         {{8, 0x02}},
         0,
         {"front", "", "", "", "", "accept", "", ""}},
        {"BlackWire handset down",
         BLACKWIRE,
         {{8, 0x02}},
         {{8, 0x00}},
         0,
         {"", "close", "close", "close", "", "", "close", ""}},
        {"BlackWire report of another id", BLACKWIRE, {}, {{9, 0x02}}, 0, {}},
        {"Yealink handset up",
         YEALINK,
         {},
         {{2, 0x01}},
         0,
         {"front", "", "", "", "", "accept", "", ""}},
        {"Yealink handset down",
         YEALINK,
         {{2, 0x01}},
         {{2, 0x02}},
         0,
         {"", "close", "close", "close", "", "", "close", ""}},
        {"Yealink reject", YEALINK, {}, {{2, 0x13}}, 0, {"", "", "", "", "", "reject", "", ""}},
        {"Yealink reject key", YEALINK, {}, {{2, 0x43}}, 0, {"", "", "", "", "", "reject", "", ""}},
        {"UH36 hook toggles up then down",
         UH36,
         {},
         {{2, 0x02}, {2, 0x02}},
         0,
         {"front front", "close", "close", "close", "", "accept", "close", ""}},
    };
    for (const TCase& c : cases) {
        // Every state gets a fresh fake and controller, so a report's effect in one state cannot
        // carry over into the next.
        for (int32_t state = 0; state <= 7; ++state) {
            SCOPED_TRACE(std::string(c.Name) + " in state " + std::to_string(state));
            Fresh();
            Start(c.Kind);
            // Setup reports go in while terminated, where column 7 shows no event acts. This puts
            // the handset up without recording an action before the state under test is set.
            Controller->SetState(CTerminalController::CALL_TERMINATED);
            for (const auto& report : c.Setup)
                Send(report);
            Controller->SetState(state);
            for (const auto& report : c.Event)
                Send(report);
            // Time is advanced only for cases that need it. Timer is whatever the last-made
            // controller asked MakeTimer for.
            if (c.ButtonMilliseconds > 0) Timer->Advance(c.ButtonMilliseconds);
            EXPECT_EQ(TakeActions(), c.ByState[state] ? c.ByState[state] : "");
            Controller.reset();
        }
    }
}

TEST_F(FamilyControllerTest, YealinkHandsetLiftedWhileIdleStaysUp) {
    // With no call the lift only brings the window up, and the device's hook is taken as
    // down again: the next toggle is another lift, not a hang-up.
    Start(YEALINK);
    // Worked example: two toggles while idle give "front front", so the hook is back to down when
    // ringing starts.
    Controller->SetState(CTerminalController::CALL_IDLE);
    Send({2, 0x02});
    Send({2, 0x02});
    EXPECT_EQ(TakeActions(), "front front");

    Controller->SetState(CTerminalController::CALL_RINGING);
    // While ringing, {2, 0x01} accepts, and the controller then reports the call as answered by
    // the hook.
    Send({2, 0x01});
    EXPECT_EQ(TakeActions(), "accept");
    EXPECT_TRUE(static_cast<CYeaUH36Controller&>(*Controller).IsAnsweredByHook());
}

TEST_F(FamilyControllerTest, CallStateIsWrittenToLampsAndRinger) {
    using TBytes = std::vector<std::vector<uint8_t>>;
    // Written holds the output reports that setting State must add since the previous step, in
    // order. An empty list means nothing new is written.
    struct TStep {
        int32_t State;
        TBytes Written;
    };
    struct TCase {
        TKind Kind;
        std::vector<TStep> Steps;
    };
    // Repeated states show each write follows the new state, not a change alone. BlackWire writes
    // {24, 1} again on the second ringing. Calling and early write nothing for BlackWire and
    // Yealink, and Cuffia writes nothing in any state.
    const TCase cases[] = {
        {BLACKWIRE,
         {{CTerminalController::CALL_RINGING, {{24, 1}}},
          {CTerminalController::CALL_ACTIVE, {{24, 0}, {23, 1}}},
          {CTerminalController::CALL_IDLE, {{23, 0}}},
          {CTerminalController::CALL_CALLING, {}},
          {CTerminalController::CALL_EARLY, {}},
          {CTerminalController::CALL_RINGING, {{24, 1}}},
          {CTerminalController::CALL_TERMINATED, {{24, 0}, {23, 0}}}}},
        {YEALINK,
         {{CTerminalController::CALL_RINGING, {{2, 4}}},
          {CTerminalController::CALL_ACTIVE, {{2, 1}}},
          {CTerminalController::CALL_TERMINATED, {{2, 0}}},
          {CTerminalController::CALL_CALLING, {}},
          {CTerminalController::CALL_EARLY, {}},
          {CTerminalController::CALL_IDLE, {{2, 0}}}}},
        {UH36, {{CTerminalController::CALL_RINGING, {{2, 4}}}}},
        {CUFFIA, {{CTerminalController::CALL_RINGING, {}}, {CTerminalController::CALL_ACTIVE, {}}}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(KindName(c.Kind));
        Fresh();
        Start(c.Kind);
        // The count starts after Init, so writes made while linking are not compared.
        size_t seen = Hid->Written("device").size();
        for (const TStep& step : c.Steps) {
            SCOPED_TRACE(step.State);
            Controller->SetState(step.State);
            const TBytes written = Hid->Written("device");
            EXPECT_EQ(TBytes(written.begin() + seen, written.end()), step.Written);
            seen = written.size();
            // GetState must return the state set, even on steps that write nothing.
            EXPECT_EQ(Controller->GetState(), step.State);
        }
        Controller.reset();
    }
}

TEST_F(FamilyControllerTest, RemovalOfTheLinkedDeviceDisconnects) {
    for (TKind kind : {BLACKWIRE, YEALINK}) {
        SCOPED_TRACE(KindName(kind));
        Fresh();
        Start(kind);
        ASSERT_TRUE(Controller->IsConnected());
        // Unplugging posts the detach, and RunOne runs it on the test's thread before the checks.
        Hid->Unplug("device");
        ASSERT_TRUE(Queue.RunOne());
        EXPECT_FALSE(Controller->IsConnected());
        EXPECT_NE(Factory->LogText().find("Warning: DeviceDetached ********** "),
                  std::string::npos);
        EXPECT_EQ(Hid->OpenHandles("device"), 0);
        // Later states reach no device and break nothing.
        Controller->SetState(CTerminalController::CALL_RINGING);
        Controller->SetState(CTerminalController::CALL_IDLE);
        EXPECT_TRUE(Hid->Written("device").empty());
        Controller.reset();
    }
}

}  // namespace
