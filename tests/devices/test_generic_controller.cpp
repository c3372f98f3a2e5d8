// Pins down how the generic controller chooses its devices from the names ALSA lists
// (scripted here): the configured name, then the default names, upper case aside, the
// "default" choices, and no terminal at all without a match. The same choice on real
// hinted ALSA devices is left to the PulseAudio rig test.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "C_CuffiaMinkiaController.h"
#include "controller_test_support.h"

using namespace controller_test;

namespace {

const std::vector<std::string> kDevices = {
    "HDA Intel PCH, ALC257 Analog",
    "Jabra EVOLVE 20 MS, USB Audio",
    "USB PNP Sound Device, USB Audio",
};

class TListedMinkia : public CCuffiaMinkiaController {
public:
    int32_t PlayDevice = -100;
    int32_t RecDevice = -100;

protected:
    std::vector<std::string> ListDevices(TDirection) override { return kDevices; }
    std::unique_ptr<IRinger> CreateRinger() override { return std::make_unique<TFakeRinger>(); }
    std::unique_ptr<CPlayTerminal> NewPlayTerminal(int32_t deviceId, bool) override {
        PlayDevice = deviceId;
        return std::make_unique<TFakePlayTerminal>(deviceId);
    }
    std::unique_ptr<CRecAudioTerminal> NewRecTerminal(int32_t deviceId, bool) override {
        RecDevice = deviceId;
        return std::make_unique<CRecAudioTerminal>(deviceId, false,
                                                   std::make_unique<TFakeRecDevice>());
    }
};

TEST(MatchDevice, FirstFragmentThatMatchesAnyDeviceWins) {
    struct TCase {
        std::vector<std::string> Fragments;
        int32_t Expected;  // -1: no match
    };
    const TCase cases[] = {
        {{"jabra"}, 1},
        {{"usb audio"}, 1},     // the first device holding it
        {{"PNP", "Jabra"}, 2},  // fragments in order, not devices
        {{"", "alc257"}, 0},    // an empty fragment matches nothing
        {{"Yealink", "BLACKWIRE"}, -1},
        {{}, -1},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Fragments.empty() ? std::string("none") : c.Fragments.front());
        const std::optional<int32_t> found = CAudioController::MatchDevice(kDevices, c.Fragments);
        EXPECT_EQ(found.value_or(-1), c.Expected);
    }
    EXPECT_FALSE(CAudioController::MatchDevice({}, {"USB"}));
}

TEST(GenericController, ChoosesTheConfiguredDeviceThenTheDefaultNames) {
    struct TCase {
        const char* Name;
        std::string Play;
        std::string Rec;
        std::vector<std::string> Defaults;
        bool Initialised;
        int32_t PlayDevice;
        int32_t RecDevice;
        std::string PlayName;  // the device name kept
    };
    const TCase cases[] = {
        {"named", "jabra evolve", "Jabra", {}, true, 1, 1, kDevices[1]},
        {"default lists", "*D_AUDIO*", "*D_COMM*", {"USB"}, true, -1, -2, "*D_AUDIO*"},
        {"unknown name, default name",
         "Plantronics",
         "Plantronics",
         {"PNP"},
         true,
         2,
         2,
         kDevices[2]},
        {"default names in order",
         "Plantronics",
         "*D_AUDIO*",
         {"Yealink", "usb"},
         true,
         1,
         -1,
         kDevices[1]},
        {"no match", "Plantronics", "*D_AUDIO*", {"Yealink"}, false, -100, -1, "---"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TTestFactory factory;
        TListedMinkia controller;
        controller.SetDevices(c.Play, c.Rec, c.Defaults);
        EXPECT_EQ(controller.Init(false), c.Initialised);
        EXPECT_EQ(controller.PlayDevice, c.PlayDevice);
        EXPECT_EQ(controller.RecDevice, c.RecDevice);
        EXPECT_EQ(controller.GetPlayDeviceName(), c.PlayName);
        const std::string log = factory.LogText();
        if (!c.Initialised) {
            EXPECT_NE(log.find("play device \"" + c.Play + "\" not found"), std::string::npos);
            EXPECT_NE(log.find("CTerminalController -  Device not present"), std::string::npos);
        }
        if (c.PlayDevice >= 0) {
            EXPECT_NE(log.find("Play device: " + kDevices[0]), std::string::npos);
        }
    }
}

}  // namespace
