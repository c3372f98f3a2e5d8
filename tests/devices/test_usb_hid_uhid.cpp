// The real hidapi and udev path with a virtual USB telephone made through /dev/uhid:
// enumeration with its usage page, linking, an input report becoming an event, an output
// report reaching the device, and removal seen by the monitor and by the reader. Needs
// /dev/uhid and root; skipped with a message elsewhere. Decoding details are left to the
// scripted tests.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/uhid.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "T_HidApiAccess.h"
#include "T_ScriptedHid.h"
#include "T_UsbHidDevice.h"

using namespace hid_test;

namespace {

constexpr uint16_t kVendor = 0x6993;
constexpr uint16_t kProduct = 0xB021;

// A telephony headset with report 2: one input byte (hook switch and keys), one output byte.
const uint8_t kDescriptor[] = {
    0x05, 0x0B,        // Usage Page (Telephony)
    0x09, 0x05,        // Usage (Headset)
    0xA1, 0x01,        // Collection (Application)
    0x85, 0x02,        //   Report ID (2)
    0x15, 0x00,        //   Logical Minimum (0)
    0x26, 0xFF, 0x00,  //   Logical Maximum (255)
    0x75, 0x08,        //   Report Size (8)
    0x95, 0x01,        //   Report Count (1)
    0x09, 0x20,        //   Usage (Hook Switch)
    0x81, 0x02,        //   Input (Data, Variable, Absolute)
    0x09, 0x20,        //   Usage (Hook Switch)
    0x91, 0x02,        //   Output (Data, Variable, Absolute)
    0xC0,              // End Collection
};

// The virtual device: created on construction, destroyed on Destroy or destruction.
class TUhidDevice {
public:
    TUhidDevice() : FFd(open("/dev/uhid", O_RDWR | O_CLOEXEC)) {}
    ~TUhidDevice() {
        Destroy();
        if (FFd >= 0) close(FFd);
    }
    bool IsOpen() const { return FFd >= 0; }

    bool Create() {
        uhid_event event{};
        event.type = UHID_CREATE2;
        std::strncpy(reinterpret_cast<char*>(event.u.create2.name), "vidiv test telephone",
                     sizeof(event.u.create2.name) - 1);
        std::memcpy(event.u.create2.rd_data, kDescriptor, sizeof(kDescriptor));
        event.u.create2.rd_size = sizeof(kDescriptor);
        event.u.create2.bus = BUS_USB;
        event.u.create2.vendor = kVendor;
        event.u.create2.product = kProduct;
        FCreated = Send(event);
        return FCreated;
    }

    bool Input(std::vector<uint8_t> bytes) {
        uhid_event event{};
        event.type = UHID_INPUT2;
        event.u.input2.size = uint16_t(bytes.size());
        std::memcpy(event.u.input2.data, bytes.data(), bytes.size());
        return Send(event);
    }

    // Waits for the next output report the host wrote; empty if none came.
    std::vector<uint8_t> NextOutput() {
        const auto end = std::chrono::steady_clock::now() + kPatience;
        while (std::chrono::steady_clock::now() < end) {
            pollfd fd{FFd, POLLIN, 0};
            if (poll(&fd, 1, 100) <= 0) continue;
            uhid_event event{};
            if (read(FFd, &event, sizeof(event)) <= 0) return {};
            if (event.type == UHID_OUTPUT)
                return {event.u.output.data, event.u.output.data + event.u.output.size};
        }
        return {};
    }

    void Destroy() {
        if (!FCreated) return;
        uhid_event event{};
        event.type = UHID_DESTROY;
        Send(event);
        FCreated = false;
    }

private:
    bool Send(const uhid_event& event) {
        return write(FFd, &event, sizeof(event)) == ssize_t(sizeof(event));
    }

    int FFd;
    bool FCreated = false;
};

// Changes seen by the monitor, waited for from the test's thread.
class TChanges {
public:
    IHidMonitor::THandler Handler() {
        return [this](const THidChange& change) {
            std::lock_guard guard(FLock);
            FChanges.push_back(change);
            FChanged.notify_all();
        };
    }
    bool WaitFor(bool arrived, THidChange& found) {
        std::unique_lock lock(FLock);
        return FChanged.wait_for(lock, kPatience, [&] {
            for (const auto& change : FChanges)
                if (change.Arrived == arrived && change.VendorId == kVendor &&
                    change.ProductId == kProduct) {
                    found = change;
                    return true;
                }
            return false;
        });
    }

private:
    std::mutex FLock;
    std::condition_variable FChanged;
    std::vector<THidChange> FChanges;
};

bool FindVirtual(THidApiAccess& access, THidDeviceInfo& found) {
    for (const auto& info : access.Enumerate())
        if (info.VendorId == kVendor && info.ProductId == kProduct) {
            found = info;
            return true;
        }
    return false;
}

TEST(UsbHidOnUhid, VirtualTelephoneThroughHidapiAndUdev) {
    // Each reason apart, so that a skipped run says what the machine lacks.
    if (access("/dev/uhid", F_OK) != 0)
        GTEST_SKIP() << "no /dev/uhid: this kernel has no uhid driver loaded (modprobe uhid), "
                        "so no virtual USB telephone can be made";
    if (geteuid() != 0 || access("/dev/uhid", R_OK | W_OK) != 0)
        GTEST_SKIP() << "/dev/uhid is there but not writable: run as root to make a virtual "
                        "USB telephone";
    TUhidDevice uhid;
    ASSERT_TRUE(uhid.IsOpen());
    THidApiAccess access;
    TChanges changes;
    auto monitor = access.CreateMonitor();
    ASSERT_TRUE(monitor->Start(changes.Handler()));

    ASSERT_TRUE(uhid.Create());
    THidChange arrival;
    ASSERT_TRUE(changes.WaitFor(true, arrival)) << "no arrival from the monitor";
    THidDeviceInfo info;
    // The monitor may see the node before hidapi's enumeration lists it.
    const auto end = std::chrono::steady_clock::now() + kPatience;
    while (!FindVirtual(access, info) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(info.VendorId, kVendor) << "not enumerated";
    EXPECT_EQ(info.UsagePage, TUsbHidDevice::kTelephonyUsagePage);
    EXPECT_EQ(info.Path, arrival.Path);

    TPostQueue queue;
    TUsbHidDevice device(access, queue.Poster());
    std::vector<std::string> events;
    device.SetOnHookUp([&](int32_t family, int32_t reportId) {
        events.push_back("HookUp " + std::to_string(family) + "/" + std::to_string(reportId));
    });
    device.SetOnHookDown([&](int32_t, int32_t) { events.push_back("HookDown"); });
    device.SetOnRemoved([&] { events.push_back("Removed"); });
    ASSERT_EQ(device.Link(TUsbHidDevice::FAMILY_YEA_UH36), TUsbHidDevice::TLinkResult::Linked)
        << device.GetLastError();
    EXPECT_EQ(device.GetDevicePath(), info.Path);

    ASSERT_TRUE(uhid.Input({0x02, 0x01}));
    ASSERT_TRUE(queue.RunOne());
    EXPECT_EQ(events, std::vector<std::string>{"HookUp 4/2"});

    EXPECT_TRUE(device.SetRing(true));
    EXPECT_EQ(uhid.NextOutput(), (std::vector<uint8_t>{0x02, 0x04}));

    events.clear();
    uhid.Destroy();
    THidChange removal;
    EXPECT_TRUE(changes.WaitFor(false, removal)) << "no removal from the monitor";
    EXPECT_EQ(removal.Path, info.Path);
    ASSERT_TRUE(queue.RunOne());  // the reader's failed read
    EXPECT_EQ(events, std::vector<std::string>{"Removed"});
    EXPECT_FALSE(device.HasDevice());
    EXPECT_FALSE(device.SetRing(false));
    monitor->Stop();
}

}  // namespace

namespace {

// The monitor's thread waits for events without a time-out; stopping must still end it.
TEST(UsbHidMonitor, StopEndsAnIdleMonitor) {
    THidApiAccess access;
    auto monitor = access.CreateMonitor();
    if (!monitor->Start([](const THidChange&) {}))
        GTEST_SKIP() << "no udev monitor here (netlink refused)";
    monitor->Stop();
    EXPECT_TRUE(monitor->Start([](const THidChange&) {}));  // and it can start again
}

}  // namespace
