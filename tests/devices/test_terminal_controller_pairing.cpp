// Pins down how a USB headset's HID node finds its own sound card, on a small sysfs tree of
// the test's own (two USB devices on one hub, a PCI card, relative links as the kernel
// makes them), and which of the card's ALSA PCMs is opened. Real devices are left to the
// checklist for a person with hardware.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "T_SoundCardPairing.h"
#include "media/codec_test_support.h"

namespace fs = std::filesystem;

namespace {

// sys/devices/pci0000:00/0000:00:14.0/usb1/{1-2 headset (HID + audio), 1-3 HID only}
// sys/devices/pci0000:00/0000:00:1f.3 (an onboard card)
class TFakeSysfs {
public:
    TFakeSysfs() {
        const fs::path hub = Root() / "devices/pci0000:00/0000:00:14.0/usb1";
        UsbDevice(hub / "1-2");
        UsbDevice(hub / "1-3");
        UsbDevice(hub);  // the root hub is a USB device too
        Node("class/hidraw/hidraw3", hub / "1-2/1-2:1.3/0003:0D8C:013C.0004");
        Node("class/hidraw/hidraw5", hub / "1-3/1-3:1.0/0003:047F:C056.0006");
        Node("class/sound/card0", Root() / "devices/pci0000:00/0000:00:1f.3");
        Node("class/sound/card1", hub / "1-2/1-2:1.0");
        Write(Root() / "class/sound/card0/id", "PCH\n");
        Write(Root() / "class/sound/card1/id", "Headset\n");
        fs::create_directories(Root() / "class/sound/controlC1");
    }
    fs::path Root() const { return fs::path(Folder.Path()) / "sys"; }

private:
    static void Write(const fs::path& file, const std::string& text) {
        fs::create_directories(file.parent_path());
        std::ofstream(file) << text;
    }
    static void UsbDevice(const fs::path& folder) {
        Write(folder / "idVendor", "0d8c\n");
        Write(folder / "idProduct", "013c\n");
    }
    // A class entry whose "device" link points, relatively, at `device`.
    void Node(const std::string& entry, const fs::path& device) {
        fs::create_directories(device);
        const fs::path folder = Root() / entry;
        fs::create_directories(folder);
        fs::create_symlink(fs::relative(device, folder), folder / "device");
    }

    codec_test::TScratchFolder Folder;
};

TEST(SoundCardPairing, HidNodeFindsTheCardOnItsOwnUsbDevice) {
    TFakeSysfs sys;
    TSoundCardPairing pairing(sys.Root().string());
    struct TCase {
        const char* Node;
        int32_t Card;  // -1: none
    };
    const TCase cases[] = {
        {"/dev/hidraw3", 1},                         // the headset's own card, not the onboard one
        {"hidraw3", 1},       {"/dev/hidraw5", -1},  // a HID device without sound
        {"/dev/hidraw9", -1},                        // gone meanwhile
        {"/dev/sda", -1},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Node);
        EXPECT_EQ(pairing.CardOfHidraw(c.Node).value_or(-1), c.Card);
    }
    EXPECT_EQ(pairing.CardId(1), "Headset");
    EXPECT_EQ(pairing.CardId(7), "");
}

TEST(SoundCardPairing, OpensTheCardThroughANamedPcmNeverHw) {
    using TDevices = std::vector<TAlsaDevices::TDevice>;
    struct TCase {
        const char* Name;
        TDevices Devices;
        int32_t Expected;  // -1: none
    };
    const TCase cases[] = {
        {"sysdefault first",
         {{"hw:CARD=Headset,DEV=0", "a"},
          {"front:CARD=Headset,DEV=0", "b"},
          {"sysdefault:CARD=Headset", "c"}},
         2},
        {"front without sysdefault",
         {{"plughw:CARD=Headset,DEV=0", "a"}, {"front:CARD=Headset,DEV=0", "b"}},
         1},
        {"only hw names", {{"hw:CARD=Headset,DEV=0", "a"}, {"plughw:CARD=Headset,DEV=0", "b"}}, -1},
        {"another card's longer id",
         {{"sysdefault:CARD=Headset2", "a"}, {"dmix:CARD=Headset,DEV=0", "b"}},
         1},
        {"card absent", {{"sysdefault:CARD=PCH", "a"}}, -1},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(TSoundCardPairing::PcmFor("Headset", c.Devices).value_or(-1), c.Expected);
    }
    EXPECT_FALSE(TSoundCardPairing::PcmFor("", {{"sysdefault:CARD=", "a"}}));
}

}  // namespace
