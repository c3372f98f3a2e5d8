// USB devices and the main window's logic: a supported device arriving while a call is in
// progress waits until the call has ended and the line is clean, then resets once (the
// reset frees the controller the call uses); the HID monitor's reports reaching the logic;
// the controller families in their order, with a telephone's product id when detected and
// the reason a present device was not used. Arrival with no call and in the error state,
// and devices that are not supported, are in test_srv_form_logic.cpp; the controllers'
// own behaviour is in tests/devices. Also here, on the same fixture: a shutdown ends the
// call in progress before it logs out.
#include <functional>
#include <string>
#include <vector>

#include "I_HidAccess.h"
#include "T_CallControl.h"
#include "T_CallControlFakes.h"
#include "T_SrvFormTestSupport.h"

namespace {

const std::string kOfferSdp =
    "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
    "m=audio 4000 RTP/AVP 8 0\r\na=rtpmap:8 PCMA/8000\r\na=rtpmap:0 PCMU/8000\r\n"
    "a=sendrecv\r\n";

constexpr int32_t kIncomingId = 7;
constexpr uint16_t kYealink = 0x6993;
constexpr uint16_t kBlackWire = 0x047F;

// Detected, started and connected, and it plays and records whatever call control asks.
class TCallReadyController : public call_control_test::TFakeController {
public:
    bool Init(bool) override { return true; }
    bool Start() override { return true; }
    bool IsConnected() const override { return true; }
};

class SrvFormUsbTest : public SrvFormTest {
protected:
    // Running and logged in, with a controller that plays and records and the SIP
    // interface's call commands answered by a fake.
    void StartRunningWithCalls() {
        Make();
        TAudioFamily family;
        family.Create = [this](const TAudioRequest& request) -> std::unique_ptr<CAudioController> {
            Requests.push_back(request);
            return std::make_unique<TCallReadyController>();
        };
        family.DetectedLog = "OK. Test device detected";
        family.DetectedMonitor = "Test device detected";
        family.DeviceLabel = "Test audio device detected";
        family.FailedLog = "Failed -> Test device not detected";
        Logic->SetAudioFamilies({family});
        ASSERT_TRUE(TickUntil(SRV_RUNNING));
        Logic->GetSipInterface()->OnLoginEvent(true, "OK", 0);
        Tick();
        Logic->GetCallControl().SetSignalling(&Signalling);
    }
    void IncomingCall() {
        bool refuse = true;
        Logic->GetCallControl().ProcessIncomingCall(&Session, "201", refuse, false, kOfferSdp,
                                                    "Bob");
        ASSERT_FALSE(refuse);
        Tick(2);
    }
    uint8_t CallStatus() { return Logic->GetCallControl().GetCallStatus(); }

    call_control_test::TFakeSignalling Signalling;
    call_control_test::TFakeSession Session{kIncomingId};
};

TEST_F(SrvFormUsbTest, ArrivalDuringACallResetsOnceTheCallHasEnded) {
    struct TCase {
        const char* Name;
        std::function<void()> Start;
        uint8_t Status;
    };
    const std::vector<TCase> cases = {
        {"ringing", [this] { IncomingCall(); }, TCallControl::CALL_RINGING},
        {"active",
         [this] {
             IncomingCall();
             ASSERT_TRUE(Logic->GetCallControl().AcceptIncomingCall());
         },
         TCallControl::CALL_ACTIVE},
        {"calling",
         [this] {
             Logic->GetCallControl().Dial("300");
             Tick();
         },
         TCallControl::CALL_CALLING},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        StartRunningWithCalls();
        c.Start();
        ASSERT_EQ(CallStatus(), c.Status);

        // Two arrivals while the call goes on: nothing is reset and the call stays.
        Logic->UsbArrival(kYealink, 0xB021);
        Tick();
        Logic->UsbArrival(kBlackWire, 0xC056);
        Tick(3);
        EXPECT_EQ(Logic->GetSrvState(), SRV_RUNNING);
        EXPECT_EQ(CallStatus(), c.Status);
        EXPECT_EQ(Requests.size(), 1u) << "the devices were not chosen again";
        EXPECT_TRUE(MonitorHas("USB device arrived: restarting after the call"));

        ASSERT_TRUE(Logic->GetCallControl().TerminateCall());
        ASSERT_TRUE(TickUntil(SRV_RESET, 4)) << "reset once the line is clean";
        ASSERT_TRUE(TickUntil(SRV_RUNNING));
        Logic->GetSipInterface()->OnLoginEvent(true, "OK", 0);
        Tick(4);
        EXPECT_EQ(Logic->GetSrvState(), SRV_RUNNING) << "one reset for both arrivals";
        EXPECT_EQ(Requests.size(), 2u);
        EXPECT_EQ(Logic->Logins, 2) << "logged in again";

        Logic.reset();
        Host = TFakeHost();
        Requests.clear();
        Seen.clear();
    }
}

TEST_F(SrvFormUsbTest, ResetForAnotherReasonMeanwhileTakesTheWaitingOneWithIt) {
    StartRunningWithCalls();
    IncomingCall();
    ASSERT_TRUE(Logic->GetCallControl().AcceptIncomingCall());
    Logic->UsbArrival(kYealink, 0x1234);
    Tick();
    ASSERT_EQ(Logic->GetSrvState(), SRV_RUNNING);

    // The address changes: that reset does not wait for the call, and it chooses the
    // devices afresh, so the arrival's restart is done with it.
    Logic->BestAddress = "10.0.0.77";
    Logic->NetworkChange();
    Tick();
    ASSERT_EQ(Logic->GetSrvState(), SRV_RESET);
    ASSERT_TRUE(TickUntil(SRV_RUNNING));
    EXPECT_EQ(CallStatus(), TCallControl::CALL_IDLE);
    Tick(6);
    EXPECT_EQ(Logic->GetSrvState(), SRV_RUNNING);
    EXPECT_EQ(Requests.size(), 2u);
}

// HID access whose monitor the test drives by hand.
class TManualHidAccess : public IHidAccess {
public:
    class TMonitor : public IHidMonitor {
    public:
        explicit TMonitor(TManualHidAccess& owner) : Owner(owner) {}
        bool Start(THandler handler) override {
            Owner.Handler = std::move(handler);
            return Owner.Starts;
        }
        void Stop() override {
            ++Owner.Stops;
            Owner.Handler = nullptr;
        }
        TManualHidAccess& Owner;
    };

    std::vector<THidDeviceInfo> Enumerate() override { return {}; }
    THidOpenResult Open(const std::string&) override { return {}; }
    std::unique_ptr<IHidMonitor> CreateMonitor() override {
        return std::make_unique<TMonitor>(*this);
    }
    void Report(bool arrived, uint16_t vendor, uint16_t product) {
        THidChange change;
        change.Arrived = arrived;
        change.VendorId = vendor;
        change.ProductId = product;
        Handler(change);
    }

    IHidMonitor::THandler Handler;
    bool Starts = true;
    int Stops = 0;
};

TEST_F(SrvFormUsbTest, MonitorReportsReachTheLogic) {
    TManualHidAccess hid;
    StartRunningWithCalls();
    ASSERT_TRUE(Logic->WatchUsbDevices(hid));
    ASSERT_TRUE(hid.Handler);
    // Removals only make the controller look at its own device; this one has none.
    hid.Report(false, kYealink, 0xB021);
    Tick();
    EXPECT_EQ(Logic->GetSrvState(), SRV_RUNNING);
    hid.Report(true, 0x046D, 0xC52B);
    Tick();
    EXPECT_EQ(Logic->GetSrvState(), SRV_RUNNING) << "not a supported device";
    hid.Report(true, kYealink, 0xB021);
    EXPECT_EQ(Logic->GetSrvState(), SRV_RUNNING) << "taken on the next tick";
    Tick();
    EXPECT_EQ(Logic->GetSrvState(), SRV_RESET);
    Logic.reset();
    EXPECT_EQ(hid.Stops, 1) << "stopped with the logic";
    EXPECT_FALSE(hid.Handler);

    hid.Starts = false;
    StartRunningWithCalls();
    EXPECT_FALSE(Logic->WatchUsbDevices(hid));
}

TEST_F(SrvFormUsbTest, FamiliesTellTheDeviceTheyFoundOrWhyNot) {
    Make();
    auto family = [this](bool detect, std::string name) {
        TAudioFamily f;
        f.Create = [this,
                    detect](const TAudioRequest& request) -> std::unique_ptr<CAudioController> {
            Requests.push_back(request);
            return std::make_unique<TFakeController>(detect, true);
        };
        f.DetectedLog = "OK. " + name + " detected. PID: ";
        f.DetectedMonitor = name + " detected. PID ";
        f.DeviceLabel = name;
        f.FailedLog = "Failed -> " + name;
        return f;
    };
    TAudioFamily refused = family(false, "Phone");
    refused.FailedDetail = [](CAudioController&) {
        return std::string("UsbHidDevice : $6993:$B0A1 at /dev/hidraw3 found, no permission");
    };
    TAudioFamily absent = family(false, "Headset");
    absent.FailedDetail = [](CAudioController&) { return std::string(); };
    TAudioFamily found = family(true, "Other phone");
    found.DetectedDetail = [](CAudioController&) { return std::string("$B0A1"); };
    Logic->SetAudioFamilies({refused, absent, found});
    Tick();
    EXPECT_EQ(Requests.size(), 3u);
    EXPECT_EQ(Logic->GetDeviceLabel(), "Other phone");
    EXPECT_TRUE(MonitorHas("UsbHidDevice : $6993:$B0A1 at /dev/hidraw3 found, no permission"));
    EXPECT_TRUE(MonitorHas("Other phone detected. PID $B0A1"));
    EXPECT_EQ(std::count(Seen.begin(), Seen.end(), std::string()), 0) << "no empty reason";
}

TEST_F(SrvFormUsbTest, DeviceFamiliesAreTriedTelephoneHeadsetGeneric) {
    Make();
    TManualHidAccess hid;
    const std::vector<TAudioFamily> families = Logic->DeviceFamilies(&hid);
    ASSERT_EQ(families.size(), 3u);
    EXPECT_EQ(families[0].DetectedLog, "OK. Yealink device detected. PID: ");
    EXPECT_EQ(families[0].DetectedMonitor, "USB Yealink detected. PID ");
    EXPECT_EQ(families[1].DetectedLog, "OK. BlackWire Headset detected");
    EXPECT_EQ(families[1].DetectedMonitor, "Plantronics C3XYZ detected");
    EXPECT_EQ(families[2].DetectedLog, TSrvFormLogic::GenericAudioFamily().DetectedLog);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(families[i].DeviceLabel, "SONIvert USB Headset detected");
        ASSERT_TRUE(families[i].Create && families[i].FailedDetail);
        // No device of the family: nothing to explain.
        std::unique_ptr<CAudioController> controller = families[i].Create({});
        EXPECT_EQ(families[i].FailedDetail(*controller), "");
    }
}

// Exit during a call ends the call first (a rejection while it rings, a BYE or CANCEL
// once placed or answered), then logs out: otherwise the far end keeps a call nobody ends.
TEST_F(SrvFormUsbTest, ShutdownEndsTheCallInProgressBeforeLoggingOut) {
    struct TCase {
        const char* Name;
        std::function<void()> Start;
        std::string Command;
    };
    const std::vector<TCase> cases = {
        {"ringing", [this] { IncomingCall(); }, "RejectCall 7 3"},
        {"active",
         [this] {
             IncomingCall();
             ASSERT_TRUE(Logic->GetCallControl().AcceptIncomingCall());
         },
         "CloseCall 7"},
        {"calling",
         [this] {
             Logic->GetCallControl().Dial("300");
             Tick();
         },
         "CloseCall 9"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        StartRunningWithCalls();
        c.Start();
        const int logouts = Logic->Logouts;
        Logic->StartShutDown(0);
        Tick();
        ASSERT_FALSE(Signalling.Commands.empty());
        EXPECT_EQ(Signalling.Commands.back(), c.Command);
        EXPECT_EQ(CallStatus(), TCallControl::CALL_IDLE);
        EXPECT_EQ(Logic->Logouts, logouts + 1);

        Logic.reset();
        Host = TFakeHost();
        Requests.clear();
        Seen.clear();
        Signalling.Commands.clear();
    }
}

}  // namespace
