// Pins down that a sound device chosen by name is the one opened even when devices come
// or go between the choice and the terminal's start: the controller hands the chosen
// device's PCM name to the terminal, which opens that PCM rather than whatever stands at
// the chosen number by then. The ALSA device list and the PCM layer are scripted; real
// devices are left to the sound-server rig tests.

#include <gtest/gtest.h>
#include <poll.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "C_CuffiaMinkiaController.h"
#include "C_PlayAudioTerminal.h"
#include "C_RecAudioTerminal.h"
#include "T_AlsaDevices.h"
#include "T_AlsaPcm.h"
#include "T_AlsaWaveOut.h"
#include "controller_test_support.h"

using namespace controller_test;

namespace {

using TDevice = TAlsaDevices::TDevice;
using TDirection = TAlsaDevices::TDirection;

// The PCM names opened, in order, by every scripted PCM of a test.
struct TOpenLog {
    std::mutex Lock;
    std::vector<std::string> Names;

    void Add(const std::string& name) {
        std::lock_guard guard(Lock);
        Names.push_back(name);
    }
    std::vector<std::string> Take() {
        std::lock_guard guard(Lock);
        return std::exchange(Names, {});
    }
};

// A PCM that opens under any name, takes every write and never captures anything.
class TSilentPcm : public TAlsaPcm {
public:
    explicit TSilentPcm(TOpenLog& log) : Log(log) {}

    int Open(const std::string& pcmName, TDirection, const TWaveFormat& format,
             uint32_t periodFrames, uint32_t bufferPeriods) override {
        Log.Add(pcmName);
        Opened = true;
        Bytes = format.Channels * 2u;
        Period = periodFrames;
        Buffer = periodFrames * bufferPeriods;
        return 0;
    }
    int Close() override {
        Opened = false;
        return 0;
    }
    bool IsOpen() const override { return Opened; }
    int Prepare() override { return 0; }
    int Start() override { return 0; }
    int Drop() override { return 0; }
    long Read(void*, uint32_t) override { return -EAGAIN; }
    long Write(const void*, uint32_t frames) override { return frames; }
    long Avail() override { return 0; }
    long Delay() override { return 0; }
    int Recover(int) override { return 0; }
    int Wait(int wakeFd, int timeoutMs) override {
        pollfd wake{wakeFd, POLLIN, 0};
        poll(&wake, 1, timeoutMs);
        return 0;
    }
    bool IsXrun() const override { return false; }
    uint32_t PeriodFrames() const override { return Period; }
    uint32_t BufferFrames() const override { return Buffer; }
    uint32_t FrameBytes() const override { return Bytes; }

private:
    TOpenLog& Log;
    bool Opened = false;
    uint32_t Bytes = 2;
    uint32_t Period = 160;
    uint32_t Buffer = 160;
};

// Puts a scripted device list in place of ALSA's for the test's lifetime.
class TScriptedDevices {
public:
    explicit TScriptedDevices(std::vector<TDevice> devices) { Set(std::move(devices)); }
    ~TScriptedDevices() { TAlsaDevices::SetEnumerator(nullptr); }

    void Set(std::vector<TDevice> devices) {
        TAlsaDevices::SetEnumerator([devices = std::move(devices)](TDirection) { return devices; });
    }
};

const TDevice kLaptop{"sysdefault:CARD=PCH", "HDA Intel PCH, ALC257 Analog"};
const TDevice kHeadset{"sysdefault:CARD=Headset", "Jabra EVOLVE 20 MS, USB Audio"};
const TDevice kDock{"sysdefault:CARD=Dock", "USB PNP Sound Device, USB Audio"};
const TDevice kHdmi{"hdmi:CARD=PCH,DEV=0", "HDA Intel PCH, HDMI 0"};

// The generic controller on ALSA's own enumeration path (scripted underneath). Each
// terminal it makes gets a scripted PCM, and the device list changes to `AfterChoice`
// as soon as the device is chosen, before the terminal's first start.
class TPluggedMinkia : public CCuffiaMinkiaController {
public:
    TPluggedMinkia(TScriptedDevices& devices, TOpenLog& log) : Devices(devices), Log(log) {}

    std::vector<TDevice> AfterChoice;

protected:
    std::unique_ptr<IRinger> CreateRinger() override { return std::make_unique<TFakeRinger>(); }
    std::unique_ptr<CPlayTerminal> NewNamedPlayTerminal(const TDevice& device, int32_t deviceId,
                                                        bool) override {
        Devices.Set(AfterChoice);
        return std::make_unique<CPlayAudioTerminal>(device, deviceId, false,
                                                    std::make_unique<TSilentPcm>(Log));
    }
    std::unique_ptr<CRecAudioTerminal> NewNamedRecTerminal(const TDevice& device, int32_t deviceId,
                                                           bool) override {
        Devices.Set(AfterChoice);
        return std::make_unique<CRecAudioTerminal>(device, deviceId, false,
                                                   std::make_unique<TSilentPcm>(Log));
    }

private:
    TScriptedDevices& Devices;
    TOpenLog& Log;
};

TEST(TerminalPcmName, ChosenDeviceIsOpenedWhenTheListChangesBeforeTheStart) {
    struct TCase {
        const char* Name;
        std::string Configured;
        std::vector<TDevice> AtChoice;
        std::vector<TDevice> AtStart;
        TDevice Expected;  // the device the terminal opens
    };
    const TCase cases[] = {
        {"card plugged in before the chosen one",
         "Jabra",
         {kLaptop, kHeadset},
         {kDock, kLaptop, kHeadset},
         kHeadset},
        {"card before the chosen one unplugged",
         "USB PNP",
         {kLaptop, kHeadset, kDock},
         {kHeadset, kDock},
         kDock},
        {"card plugged in after the chosen one", "ALC257", {kLaptop}, {kLaptop, kDock}, kLaptop},
        // Opening the PCM that went away fails on real ALSA, rather than opening another.
        {"chosen card itself unplugged", "Jabra", {kHdmi, kHeadset}, {kHdmi}, kHeadset},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TOpenLog log;
        TScriptedDevices devices(c.AtChoice);
        TPluggedMinkia controller(devices, log);
        controller.AfterChoice = c.AtStart;
        controller.SetDevices(c.Configured, c.Configured, {});
        const std::vector<std::string> twice{c.Expected.PcmName, c.Expected.PcmName};

        std::unique_ptr<CPlayTerminal> play = controller.CreatePlayTerminal(false);
        ASSERT_NE(play, nullptr);
        EXPECT_EQ(play->GetPcmName(), c.Expected.PcmName);
        EXPECT_EQ(controller.GetPlayDeviceName(), c.Expected.Name);
        // The test start inside the choice and a later start of the call both open it.
        ASSERT_TRUE(play->Start(0, 1));
        play->Stop();
        EXPECT_EQ(log.Take(), twice);

        // Capture is chosen on the list as it was, and changes the same way.
        devices.Set(c.AtChoice);
        std::unique_ptr<CRecAudioTerminal> rec = controller.CreateRecTerminal(false);
        ASSERT_NE(rec, nullptr);
        EXPECT_EQ(rec->GetPcmName(), c.Expected.PcmName);
        EXPECT_EQ(controller.GetRecDeviceName(), c.Expected.Name);
        ASSERT_TRUE(rec->Start(0));
        rec->Stop();
        EXPECT_EQ(log.Take(), twice);
    }
}

// The terminals alone: one made by PCM name opens that PCM whatever the list says; one
// made by number still finds its device in the list of the moment.
TEST(TerminalPcmName, NamedTerminalIgnoresTheListNumberedTerminalFollowsIt) {
    TScriptedDevices devices({kDock, kLaptop, kHeadset});
    TOpenLog log;

    CPlayAudioTerminal named(kHeadset, 1, false, std::make_unique<TSilentPcm>(log));
    ASSERT_TRUE(named.Start(0, 1));
    named.Stop();
    EXPECT_EQ(log.Take(), std::vector<std::string>{kHeadset.PcmName});

    CPlayAudioTerminal numbered(1, false,
                                std::make_unique<TAlsaWaveOut>(std::make_unique<TSilentPcm>(log)));
    ASSERT_TRUE(numbered.Start(0, 1));
    numbered.Stop();
    EXPECT_EQ(log.Take(), std::vector<std::string>{kLaptop.PcmName});

    CRecAudioTerminal namedRec(kHeadset, 1, false, std::make_unique<TSilentPcm>(log));
    ASSERT_TRUE(namedRec.Start(0));
    namedRec.Stop();
    EXPECT_EQ(log.Take(), std::vector<std::string>{kHeadset.PcmName});

    // A number beyond the list of the moment fails to open and says so.
    devices.Set({});
    CPlayAudioTerminal gone(1, false,
                            std::make_unique<TAlsaWaveOut>(std::make_unique<TSilentPcm>(log)));
    EXPECT_FALSE(gone.Start(0, 1));
    EXPECT_TRUE(log.Take().empty());
}

}  // namespace
