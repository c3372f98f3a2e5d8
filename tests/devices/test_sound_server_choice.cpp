// Pins down which PCM a USB headset's controller opens for its own sound card, with the
// card, the sound server's answer and the terminals' test start scripted: the server's
// sink and source through the ALSA pulse plugin when the server has the card, the card's
// own PCM without a server, name matching when the server's PCM does not start. Also the
// PCM names built from server device names, and no answer without a server. The same
// choice against a real server and real sound is in e2e/audio.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "C_Cuffia6012Controller.h"
#include "T_ScriptedHid.h"
#include "T_SoundServerDevices.h"
#include "controller_test_support.h"

using namespace controller_test;
using namespace hid_test;

namespace {

// The headset's card is listed second; the third holds one of the family's names.
const std::vector<std::string> kSound = {"HDA Intel PCH, ALC257 Analog", "Headset Card, USB Audio",
                                         "USB PnP Sound Device, USB Audio"};
constexpr int32_t kCard = 2;
constexpr int32_t kCardListed = 1;
constexpr int32_t kNamed = 2;

// A headset controller whose card, card PCM and terminals are scripted; it records what
// each terminal was opened on: "pulse:..." by PCM name, "#<n>" by device number.
class TScriptedController : public CCuffia6012Controller {
public:
    using CCuffia6012Controller::CCuffia6012Controller;

    std::optional<int32_t> Card;
    bool PlayStartFails = false;
    int RecOpenError = 0;
    std::string PlayOpened;
    std::string RecOpened;
    int32_t PlayDeviceId = -100;

protected:
    std::optional<int32_t> PairedCard() override { return Card; }
    std::optional<int32_t> PairedDevice(TDirection) override {
        return Card ? std::optional<int32_t>(kCardListed) : std::nullopt;
    }
    std::vector<std::string> ListDevices(TDirection) override { return kSound; }
    std::unique_ptr<IRinger> CreateRinger() override { return std::make_unique<TFakeRinger>(); }
    std::unique_ptr<CPlayTerminal> NewPlayTerminal(int32_t deviceId, bool) override {
        PlayOpened = "#" + std::to_string(deviceId);
        return std::make_unique<TFakePlayTerminal>(deviceId);
    }
    std::unique_ptr<CRecAudioTerminal> NewRecTerminal(int32_t deviceId, bool) override {
        RecOpened = "#" + std::to_string(deviceId);
        return std::make_unique<CRecAudioTerminal>(deviceId, false,
                                                   std::make_unique<TFakeRecDevice>());
    }
    std::unique_ptr<CPlayTerminal> NewNamedPlayTerminal(const TAlsaDevices::TDevice& device,
                                                        int32_t deviceId, bool) override {
        PlayOpened = device.PcmName;
        PlayDeviceId = deviceId;
        auto terminal = std::make_unique<TFakePlayTerminal>(deviceId);
        terminal->StartFails = PlayStartFails;
        return terminal;
    }
    std::unique_ptr<CRecAudioTerminal> NewNamedRecTerminal(const TAlsaDevices::TDevice& device,
                                                           int32_t deviceId, bool) override {
        RecOpened = device.PcmName;
        auto input = std::make_unique<TFakeRecDevice>();
        input->OpenError = RecOpenError;
        return std::make_unique<CRecAudioTerminal>(deviceId, false, std::move(input));
    }
};

THidDeviceInfo Headset() {
    THidDeviceInfo info;
    info.VendorId = 0x0D8C;
    info.ProductId = 0x013C;
    info.UsagePage = 0x0C;
    return info;
}

TEST(SoundServerChoice, ServerDevicesFirstThenTheCardsPcmThenNames) {
    struct TCase {
        const char* Name;
        std::optional<int32_t> Card;
        TSoundServerDevices::TCardDevices Server;
        bool PlayStartFails;
        int RecOpenError;
        std::string Play;
        std::string Rec;
        int32_t PlayNameAt;  // in kSound
        int32_t RecNameAt;
        int Queries;
    };
    const std::string kSink = "pulse:DEVICE=alsa_output.usb-Headset-00.analog-stereo";
    const std::string kSource = "pulse:DEVICE=alsa_input.usb-Headset-00.mono-fallback";
    const TCase cases[] = {
        {"server has the card",
         kCard,
         {"alsa_output.usb-Headset-00.analog-stereo", "alsa_input.usb-Headset-00.mono-fallback"},
         false,
         0,
         kSink,
         kSource,
         kCardListed,
         kCardListed,
         2},
        {"no server: the card's own PCM",
         kCard,
         {},
         false,
         0,
         "#1",
         "#1",
         kCardListed,
         kCardListed,
         2},
        {"server plays only: capture on the card's PCM",
         kCard,
         {"alsa_output.usb-Headset-00.analog-stereo", ""},
         false,
         0,
         kSink,
         "#1",
         kCardListed,
         kCardListed,
         2},
        {"server's PCMs do not start: names",
         kCard,
         {"alsa_output.usb-Headset-00.analog-stereo", "alsa_input.usb-Headset-00.mono-fallback"},
         true,
         5,
         "#2",
         "#2",
         kNamed,
         kNamed,
         2},
        {"no card: names, server not asked",
         std::nullopt,
         {"alsa_output.x", "alsa_input.x"},
         false,
         0,
         "#2",
         "#2",
         kNamed,
         kNamed,
         0},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TTestFactory factory;
        TScriptedHid hid;
        hid.AddDevice("device", Headset(), false);
        int queries = 0;
        THidEnvironment environment;
        environment.Access = &hid;
        environment.ServerDevices = [&](int32_t card) {
            ++queries;
            EXPECT_EQ(card, kCard);
            return c.Server;
        };
        TScriptedController controller(environment);
        factory.AttachLogger(&controller);  // as Init does
        controller.Card = c.Card;
        controller.PlayStartFails = c.PlayStartFails;
        controller.RecOpenError = c.RecOpenError;
        EXPECT_TRUE(controller.CreatePlayTerminal(false));
        EXPECT_TRUE(controller.CreateRecTerminal(false));
        EXPECT_EQ(controller.PlayOpened, c.Play);
        EXPECT_EQ(controller.RecOpened, c.Rec);
        // The name shown is the card's, whichever way it was opened.
        EXPECT_EQ(controller.GetPlayDeviceName(), kSound[c.PlayNameAt]);
        EXPECT_EQ(controller.GetRecDeviceName(), kSound[c.RecNameAt]);
        EXPECT_EQ(queries, c.Queries);
        if (c.Play == kSink) {
            EXPECT_EQ(controller.PlayDeviceId, kCardListed);
        }
        if (c.PlayStartFails) {
            EXPECT_NE(factory.LogText().find("play device test start failed: fake start failure"),
                      std::string::npos)
                << factory.LogText();
        }
    }
}

TEST(SoundServerChoice, PcmNamesOfServerDevices) {
    struct TCase {
        const char* Device;
        const char* Pcm;
    };
    const TCase cases[] = {
        {"alsa_output.usb-C-Media_Electronics_Inc._USB_PnP_Sound_Device-00.analog-stereo",
         "pulse:DEVICE=alsa_output.usb-C-Media_Electronics_Inc._USB_PnP_Sound_Device-00.analog-"
         "stereo"},
        {"odd name,with=comma", "pulse:DEVICE=\"odd name,with=comma\""},
        // Would end the quotes early or escape them: not passed at all.
        {"bad\"quote", ""},
        {"bad\\slash", ""},
        {"bad\nline", ""},
        {"", ""},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Device);
        EXPECT_EQ(TSoundServerDevices::PcmName(c.Device), c.Pcm);
    }
}

TEST(SoundServerChoice, NoServerAnswersNothing) {
    codec_test::TScratchFolder folder;
    const char* old = std::getenv("PULSE_SERVER");
    const std::string saved = old ? old : "";
    // A socket path where nothing listens.
    setenv("PULSE_SERVER", ("unix:" + folder.Path() + "/none").c_str(), 1);
    const TSoundServerDevices::TCardDevices devices = TSoundServerDevices::ForCard(0);
    if (old) {
        setenv("PULSE_SERVER", saved.c_str(), 1);
    } else {
        unsetenv("PULSE_SERVER");
    }
    EXPECT_EQ(devices.Sink, "");
    EXPECT_EQ(devices.Source, "");
}

}  // namespace
