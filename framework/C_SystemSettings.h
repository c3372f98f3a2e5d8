// The process-wide values that many layers read (log verbosity, realm, first RTP port,
// SIP user agent text, public address), loaded from the configuration, with an
// optional periodic public address lookup over HTTP.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "C_CRUD.h"
#include "DateTime.h"

class CPublicIpThread;

class CSystemSettings : public CCRUD {
public:
    explicit CSystemSettings(int32_t id);
    ~CSystemSettings() override;

    std::string GetDefaultName() const override { return "SystemSettings"; }
    bool LoadWorkData() override;
    bool FreeWorkData() override { return true; }
    bool CanDelete(std::string& reason) override;
    bool ProcessClockEvent(int32_t clockId, int32_t period) override;

    // Asks one lookup service for the public address; false with the last error set.
    bool QueryLookupAddress(const std::string& url);
    // The body of a detection thread: primary, then secondary.
    void RunDetection();

    std::string GetRealm() const;
    uint16_t GetRtpBasePort() const { return RtpBasePort.load(); }
    std::string GetUserAgent() const;
    std::string GetStaticPublicAddress() const;
    // Read by any thread; written by the detection thread.
    std::string GetPublicAddress() const;
    void SetPublicAddress(const std::string& address);
    void SetLookupUrls(const std::string& primary, const std::string& secondary);
    void SetDetectionEnabled(bool enabled) { DetectionEnabled = enabled; }
    // Waits for a detection under way to end; for tests and shutdown.
    void WaitForDetection();

    std::atomic<int32_t> Verbosity{1};

protected:
    void SetUserAgent(const std::string& text);

    TDateTime LastDetection = 0;  // 0: never
    std::unique_ptr<CPublicIpThread> DetectionThread;
    std::atomic<bool> DetectionEnabled{false};
    std::atomic<uint16_t> RtpBasePort{5004};

private:
    mutable std::mutex FValuesLock;
    std::string Realm = "sonivert";
    std::string UserAgent = "UASonivert";
    std::string StaticPublicAddress;
    std::string PrimaryLookupUrl;
    std::string SecondaryLookupUrl;
    std::string PublicAddress;
};
