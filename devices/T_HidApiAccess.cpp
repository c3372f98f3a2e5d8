/*
 * Implements HID access over hidapi and libudev. Enumerate copies hidapi's list into plain
 * records; Open wraps a hidapi device in a handle that strips the report id byte when the sysfs
 * report descriptor declares report ids. The monitor polls the udev socket and an eventfd that
 * Stop writes to end it, and keeps a node-to-id map so removals still carry vendor and product.
 */
#include "T_HidApiAccess.h"

#include <hidapi/hidapi.h>
#include <libudev.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <thread>

namespace {

// The largest input report read at once; hidraw cuts a longer one.
constexpr size_t kMaxReport = 1024;

// Keeps printable ASCII and writes '?' for each other character; null gives an empty string.
std::string Narrow(const wchar_t* text) {
    std::string result;
    if (text == nullptr) return result;
    for (; *text != 0; ++text)
        result += (*text >= 0x20 && *text < 0x7F) ? char(*text) : '?';
    return result;
}

// The part after the last slash, e.g. "/dev/hidraw3" gives "hidraw3"; a path without a slash is
// returned whole.
std::string BaseName(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A missing or unreadable file yields an empty vector, which UsesReportIds reads as no report ids.
std::vector<uint8_t> ReadDescriptor(const std::string& path) {
    std::ifstream file("/sys/class/hidraw/" + BaseName(path) + "/device/report_descriptor",
                       std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(file), {});
}

struct THidDeviceCloser {
    void operator()(hid_device* device) const { hid_close(device); }
};

class THidApiHandle : public IHidHandle {
public:
    THidApiHandle(hid_device* device, bool reportIds) : FDevice(device), FReportIds(reportIds) {}

    THidReadResult Read(THidReport& report, int32_t timeoutMilliseconds) override {
        uint8_t buffer[kMaxReport];
        // Cleared so a stale errno is not taken as the cause of a failed read.
        errno = 0;
        const int count =
            hid_read_timeout(FDevice.get(), buffer, sizeof(buffer), timeoutMilliseconds);
        // A signal ending the wait is not a device gone.
        if (count < 0) return errno == EINTR ? THidReadResult::Timeout : THidReadResult::Failed;
        // hidapi returns 0 when the time-out passes with no report.
        if (count == 0) return THidReadResult::Timeout;
        const uint8_t* data = buffer;
        size_t length = size_t(count);
        report.ReportId = 0;
        // With report ids the first byte is the id: bytes 02 01 00 give ReportId 2 and Data 01 00;
        // without them every byte is data and the id stays 0.
        if (FReportIds) {
            report.ReportId = buffer[0];
            ++data;
            --length;
        }
        report.Data.assign(data, data + length);
        return THidReadResult::Report;
    }

    bool Write(const uint8_t* data, size_t length) override {
        // Only a full write counts: an error result of -1 or a short count differs from the length
        // and gives false.
        return hid_write(FDevice.get(), data, length) == int(length);
    }

private:
    std::unique_ptr<hid_device, THidDeviceCloser> FDevice;
    const bool FReportIds;
};

// One deleter serves all three udev types, picked by overload.
struct TUdevDeleter {
    void operator()(udev* value) const { udev_unref(value); }
    void operator()(udev_monitor* value) const { udev_monitor_unref(value); }
    void operator()(udev_device* value) const { udev_device_unref(value); }
};

// Reads the HID id ("0003:0000045E:0000FFCA") of a hidraw device's parent.
bool ParentIds(udev_device* device, uint16_t& vendor, uint16_t& product) {
    // A node without a hid parent or HID_ID, or an id not parsing as three hex fields, gives false
    // and leaves vendor and product untouched; "0000045E" becomes 0x045E after the cut to 16 bits.
    udev_device* parent = udev_device_get_parent_with_subsystem_devtype(device, "hid", nullptr);
    const char* id = parent ? udev_device_get_property_value(parent, "HID_ID") : nullptr;
    unsigned bus = 0, v = 0, p = 0;
    if (id == nullptr || std::sscanf(id, "%x:%x:%x", &bus, &v, &p) != 3) return false;
    vendor = uint16_t(v);
    product = uint16_t(p);
    return true;
}

class TUdevHidMonitor : public IHidMonitor {
public:
    ~TUdevHidMonitor() override { Stop(); }

    bool Start(THandler handler) override {
        // Start may be called again: the previous thread and udev objects are released first.
        Stop();
        FUdev.reset(udev_new());
        if (!FUdev) return false;
        // Without a udev daemon (a container) only the kernel's own events arrive.
        const char* source = access("/run/udev/control", F_OK) == 0 ? "udev" : "kernel";
        FMonitor.reset(udev_monitor_new_from_netlink(FUdev.get(), source));
        if (!FMonitor ||
            udev_monitor_filter_add_match_subsystem_devtype(FMonitor.get(), "hidraw", nullptr) <
                0 ||
            udev_monitor_enable_receiving(FMonitor.get()) < 0)
            return false;
        // Non-blocking so the write in Stop never waits.
        FStopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (FStopFd < 0) return false;
        // Fills FKnown before the thread starts, so devices already present can be named when they
        // leave; afterwards only the thread touches the map.
        RememberPresent();
        // The handler is moved into the thread, which keeps it until Run returns.
        FThread = std::jthread([this, handler = std::move(handler)] { Run(handler); });
        return true;
    }

    void Stop() override {
        if (FThread.joinable()) {
            // Any nonzero count makes the eventfd readable, which Run takes as the signal to
            // return; joining then ensures the handler has stopped running.
            const uint64_t one = 1;
            (void)!write(FStopFd, &one, sizeof(one));
            FThread.join();
        }
        // Closed only after the join, since the thread polls this descriptor.
        if (FStopFd >= 0) close(FStopFd);
        FStopFd = -1;
        FMonitor.reset();
        FUdev.reset();
    }

private:
    // Removal events no longer reach the parent's HID id, so remember it from arrival.
    void RememberPresent() {
        udev_enumerate* list = udev_enumerate_new(FUdev.get());
        if (list == nullptr) return;
        udev_enumerate_add_match_subsystem(list, "hidraw");
        udev_enumerate_scan_devices(list);
        udev_list_entry* entry;
        udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(list)) {
            std::unique_ptr<udev_device, TUdevDeleter> device(
                udev_device_new_from_syspath(FUdev.get(), udev_list_entry_get_name(entry)));
            uint16_t vendor = 0, product = 0;
            const char* node = device ? udev_device_get_devnode(device.get()) : nullptr;
            // Only nodes whose parent carries a HID_ID are remembered.
            if (node && ParentIds(device.get(), vendor, product)) FKnown[node] = {vendor, product};
        }
        udev_enumerate_unref(list);
    }

    void Run(const THandler& handler) {
        pollfd fds[2] = {{udev_monitor_get_fd(FMonitor.get()), POLLIN, 0}, {FStopFd, POLLIN, 0}};
        for (;;) {
            // No time-out: EINTR retries, any other poll error ends the thread.
            if (poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            // The stop signal wins over pending udev events, which are then dropped.
            if (fds[1].revents != 0) return;
            // A broken monitor socket ends the thread; no more changes are reported after that.
            if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return;
            if (fds[0].revents & POLLIN) Receive(handler);
        }
    }

    void Receive(const THandler& handler) {
        std::unique_ptr<udev_device, TUdevDeleter> device(
            udev_monitor_receive_device(FMonitor.get()));
        if (!device) return;
        const char* action = udev_device_get_action(device.get());
        const char* node = udev_device_get_devnode(device.get());
        if (action == nullptr || node == nullptr) return;
        THidChange change;
        change.Path = node;
        // On add the ids are read and remembered; a device whose ids cannot be read arrives with
        // vendor and product 0.
        if (std::strcmp(action, "add") == 0) {
            change.Arrived = true;
            if (ParentIds(device.get(), change.VendorId, change.ProductId))
                FKnown[change.Path] = {change.VendorId, change.ProductId};
        } else if (std::strcmp(action, "remove") == 0) {
            // On remove the ids come from the map, and an unknown node leaves with 0 and 0; any
            // other action, such as change, is ignored.
            const auto known = FKnown.find(change.Path);
            if (known != FKnown.end()) {
                change.VendorId = known->second.first;
                change.ProductId = known->second.second;
                FKnown.erase(known);
            }
        } else {
            return;
        }
        try {
            handler(change);
        } catch (...) {
            // A failing handler must not end the monitor.
        }
    }

    std::unique_ptr<udev, TUdevDeleter> FUdev;
    std::unique_ptr<udev_monitor, TUdevDeleter> FMonitor;
    int FStopFd = -1;  // written once to end the thread's poll
    std::map<std::string, std::pair<uint16_t, uint16_t>> FKnown;  // node -> vendor, product
    std::jthread FThread;
};

}  // namespace

THidApiAccess::THidApiAccess() {
    // hid_init runs once for the process, however many access objects are made and on whichever
    // threads.
    static std::once_flag once;
    std::call_once(once, [] { hid_init(); });
}

std::vector<THidDeviceInfo> THidApiAccess::Enumerate() {
    std::vector<THidDeviceInfo> result;
    // Vendor and product 0 ask hidapi for every device.
    hid_device_info* list = hid_enumerate(0, 0);
    for (hid_device_info* item = list; item != nullptr; item = item->next) {
        THidDeviceInfo info;
        info.VendorId = item->vendor_id;
        info.ProductId = item->product_id;
        info.UsagePage = item->usage_page;
        info.Usage = item->usage;
        info.Path = item->path ? item->path : "";
        info.Serial = Narrow(item->serial_number);
        info.Interface = item->interface_number;
        result.push_back(std::move(info));
    }
    hid_free_enumeration(list);
    return result;
}

THidOpenResult THidApiAccess::Open(const std::string& path) {
    THidOpenResult result;
    hid_device* device = hid_open_path(path.c_str());
    if (device == nullptr) {
        // Saved at once, since the access call below may overwrite errno.
        const int error = errno;
        // NoPermission comes from the open's own error, or from access failing with EACCES for
        // reading and writing the node.
        result.NoPermission = error == EACCES || error == EPERM ||
                              (::access(path.c_str(), R_OK | W_OK) != 0 && errno == EACCES);
        // hidapi's message is preferred; strerror of the saved errno is the fallback.
        result.Error = Narrow(hid_error(nullptr));
        if (result.Error.empty()) result.Error = std::strerror(error);
        return result;
    }
    // The descriptor is read only after a successful open, so each handle knows whether to strip a
    // leading id byte.
    result.Handle = std::make_unique<THidApiHandle>(device, UsesReportIds(ReadDescriptor(path)));
    return result;
}

std::unique_ptr<IHidMonitor> THidApiAccess::CreateMonitor() {
    return std::make_unique<TUdevHidMonitor>();
}

// Walks the items by prefix byte: the low two bits give 0, 1, 2 or 4 data bytes (3 means 4).
bool THidApiAccess::UsesReportIds(const std::vector<uint8_t>& descriptor) {
    size_t at = 0;
    while (at < descriptor.size()) {
        const uint8_t prefix = descriptor[at];
        if (prefix == 0xFE) {  // long item: size in the next byte
            if (at + 1 >= descriptor.size()) break;
            // A long item is the prefix, a size byte, a tag byte and then the data, hence 3 plus
            // the size.
            at += 3 + descriptor[at + 1];
            continue;
        }
        // 0xFC masks off the size bits, so prefixes 0x84 to 0x87, e.g. 0x85 with one data byte,
        // all mean Report ID.
        if ((prefix & 0xFC) == 0x84) return true;  // global item Report ID
        const size_t size = (prefix & 0x03) == 3 ? 4 : (prefix & 0x03);
        // A truncated last item moves past the end and ends the walk with false.
        at += 1 + size;
    }
    return false;
}
