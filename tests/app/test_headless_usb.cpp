// A USB desk telephone plugged into and pulled out of the user agent as the headless
// program wires it, with the real family controllers on a scripted HID device: arriving
// while idle resets the devices, takes the telephone and logs in again; arriving during a
// call waits until the call has ended; pulling the linked telephone is noticed (a call on
// it is ended toward the far end) and the chain restarts on the sound card left. The state
// machine's own cases (which devices are supported, a reset for another reason meanwhile) are in
// test_srv_form_usb.cpp; linking and decoding in tests/devices.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "T_CallControl.h"
#include "T_CallControlFakes.h"
#include "T_HeadlessUsbRig.h"

using headless_usb::TRig;

namespace {

const std::string kOfferSdp =
    "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
    "m=audio 4000 RTP/AVP 8 0\r\na=rtpmap:8 PCMA/8000\r\na=rtpmap:0 PCMU/8000\r\n"
    "a=sendrecv\r\n";

class HeadlessUsbTest : public ::testing::Test {
protected:
    // Running and logged in on the onboard card, with the telephone not yet plugged in.
    void StartOnTheSoundCard() {
        StartOn([this] { return Rig.ConnectedOn<CCuffiaMinkiaController>(); });
    }
    void StartOn(const std::function<bool()>& connected) {
        Rig.Start();
        ASSERT_TRUE(Rig.Watching);
        ASSERT_TRUE(Rig.TickUntil(connected)) << Rig.Printed();
        Rig.Logic->GetSipInterface()->OnLoginEvent(true, "OK", 0);
        Rig.Tick();
        ASSERT_EQ(Rig.Logic->Logins, 1);
    }
    bool OnThePhone() { return Rig.ConnectedOn<CYealinkController>(); }
    // An incoming call from 201, answered.
    void AcceptACall() {
        TCallControl& calls = Rig.Logic->GetCallControl();
        calls.SetSignalling(&Signalling);
        bool refuse = true;
        calls.ProcessIncomingCall(&Session, "201", refuse, false, kOfferSdp, "Bob");
        ASSERT_FALSE(refuse);
        Rig.Tick();
        ASSERT_TRUE(calls.AcceptIncomingCall());
        ASSERT_EQ(calls.GetCallStatus(), TCallControl::CALL_ACTIVE);
    }
    // Pulls the telephone the user agent runs on: noticed on the tick that takes the
    // monitor's report, its handle closed, and the chain up again on the sound card.
    void PullTheTelephone() {
        Rig.PullPhone();
        Rig.Tick();
        EXPECT_TRUE(Printed("StartShutDown start")) << Rig.Printed();
        EXPECT_EQ(Rig.Hid.OpenHandles(Rig.Phone.Name), 0) << "the removed device's handle";
        ASSERT_TRUE(Rig.TickUntil([this] { return Rig.ConnectedOn<CCuffiaMinkiaController>(); }))
            << Rig.Printed();
        Rig.Logic->GetSipInterface()->OnLoginEvent(true, "OK", 0);
        Rig.Tick();
        EXPECT_EQ(Rig.Logic->Logins, 2) << "logged in again on the sound card";
    }
    bool Printed(const std::string& line) { return Rig.Printed().find(line) != std::string::npos; }

    TRig Rig;
    call_control_test::TFakeSignalling Signalling;
    call_control_test::TFakeSession Session{7};
};

TEST_F(HeadlessUsbTest, TelephoneArrivingWhileIdleResetsAndLogsInAgain) {
    StartOnTheSoundCard();
    EXPECT_TRUE(Printed("Generic Audio device detected")) << Rig.Printed();

    Rig.PlugPhone();
    ASSERT_TRUE(Rig.TickUntil([this] { return OnThePhone(); })) << Rig.Printed();
    EXPECT_TRUE(Printed("USB Yealink detected. PID $B0A1")) << Rig.Printed();
    EXPECT_EQ(Rig.Logic->Logins, 2) << "logged in again";
    EXPECT_EQ(Rig.Logic->GetDeviceLabel(), "SONIvert USB Headset detected");
    EXPECT_EQ(Rig.Hid.OpenHandles(Rig.Phone.Name), 1);
}

TEST_F(HeadlessUsbTest, TelephoneArrivingDuringACallWaitsUntilTheCallHasEnded) {
    StartOnTheSoundCard();
    AcceptACall();
    TCallControl& calls = Rig.Logic->GetCallControl();
    CAudioController* onCall = Rig.Logic->GetAudioController();

    Rig.PlugPhone();
    // Well past the few seconds a reset takes: the call and its controller stay.
    for (int i = 0; i < 40; ++i)
        Rig.Tick();
    EXPECT_TRUE(Printed("USB device arrived: restarting after the call")) << Rig.Printed();
    EXPECT_EQ(calls.GetCallStatus(), TCallControl::CALL_ACTIVE) << Rig.Printed();
    EXPECT_EQ(Rig.Logic->GetAudioController(), onCall);
    EXPECT_EQ(Rig.Logic->Logins, 1);
    EXPECT_EQ(Rig.Hid.OpenHandles(Rig.Phone.Name), 0) << "not linked during the call";

    ASSERT_TRUE(calls.TerminateCall());
    ASSERT_TRUE(Rig.TickUntil([this] { return OnThePhone(); })) << Rig.Printed();
    EXPECT_EQ(Rig.Logic->Logins, 2);
    EXPECT_EQ(calls.GetCallStatus(), TCallControl::CALL_IDLE);
}

TEST_F(HeadlessUsbTest, PullingTheLinkedTelephoneIsNoticedAndTheSoundCardTakesOver) {
    Rig.PlugPhone();
    StartOn([this] { return OnThePhone(); });
    ASSERT_EQ(Rig.Hid.OpenHandles(Rig.Phone.Name), 1);
    PullTheTelephone();
}

// The call cannot go on without its device: it is ended toward the far end, not left open.
TEST_F(HeadlessUsbTest, PullingTheTelephoneDuringACallEndsTheCall) {
    Rig.PlugPhone();
    StartOn([this] { return OnThePhone(); });
    AcceptACall();
    PullTheTelephone();
    EXPECT_EQ(Rig.Logic->GetCallControl().GetCallStatus(), TCallControl::CALL_IDLE);
    ASSERT_FALSE(Signalling.Commands.empty());
    EXPECT_EQ(Signalling.Commands.back(), "CloseCall 7");
}

}  // namespace
