// The small interface between the USB HID device logic and the system's HID access:
// enumerating HID devices with their top-level usage, opening one by path, reading input
// reports with a time-out, writing output reports, and a monitor that reports hidraw
// devices arriving and leaving. THidApiAccess implements it over hidapi (hidraw backend)
// and libudev; the tests use a scripted fake.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// One HID top-level collection as enumerated.
struct THidDeviceInfo {
    uint16_t VendorId = 0;
    uint16_t ProductId = 0;
    uint16_t UsagePage = 0;  // top-level usage page (0x0B: telephony)
    uint16_t Usage = 0;
    std::string Path;  // the hidraw node, e.g. /dev/hidraw3
    std::string Serial;
    int32_t Interface = -1;  // USB interface number, -1 when unknown
};

// One input report, split into its report id (0 for a device without report ids) and the
// bytes after it.
struct THidReport {
    uint8_t ReportId = 0;
    std::vector<uint8_t> Data;
};

enum class THidReadResult { Report, Timeout, Failed };

// An open HID device. Read runs on one reader thread while Write may run on another;
// Close (or destruction) only after the reader has stopped.
class IHidHandle {
public:
    virtual ~IHidHandle() = default;
    // Waits up to timeoutMilliseconds for one input report. Failed means the device is
    // gone or unusable; the caller stops reading.
    virtual THidReadResult Read(THidReport& report, int32_t timeoutMilliseconds) = 0;
    // Writes one output report (report id first); true only when all of it was written.
    virtual bool Write(const uint8_t* data, size_t length) = 0;
};

// What opening a device gave: a handle, or why not.
struct THidOpenResult {
    std::unique_ptr<IHidHandle> Handle;
    bool NoPermission = false;  // present but the user may not open it (udev rules)
    std::string Error;
};

// A hidraw device arrived or left. Vendor and product come from the device's HID id,
// which udev still reports on removal.
struct THidChange {
    bool Arrived = false;
    std::string Path;
    uint16_t VendorId = 0;
    uint16_t ProductId = 0;
};

// Watches hidraw arrivals and removals on a thread of its own; the handler runs on that
// thread, so an owner posts what it needs to its own thread.
class IHidMonitor {
public:
    using THandler = std::function<void(const THidChange& change)>;
    virtual ~IHidMonitor() = default;
    virtual bool Start(THandler handler) = 0;
    // Stops and joins the monitor thread; the handler is not called after it returns.
    virtual void Stop() = 0;
};

class IHidAccess {
public:
    virtual ~IHidAccess() = default;
    virtual std::vector<THidDeviceInfo> Enumerate() = 0;
    virtual THidOpenResult Open(const std::string& path) = 0;
    virtual std::unique_ptr<IHidMonitor> CreateMonitor() = 0;
};
