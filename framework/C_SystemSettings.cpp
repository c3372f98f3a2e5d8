/*
 * Holds system-wide settings loaded from the data layer and keeps the public address current.
 * LoadWorkData copies the stored values in, and the static address becomes the initial public
 * address. On clock events, at most once a minute and only while no static address is set, a
 * CPublicIpThread runs RunDetection. RunDetection asks the primary and then the secondary lookup
 * URL over HTTP and stores the first valid IPv4 answer. Text values go through FValuesLock because
 * detection writes the address from its own thread.
 */
#include "C_SystemSettings.h"

#include <strings.h>

#include <typeinfo>

#include "C_DataLayer.h"
#include "C_Factory.h"
#include "C_PublicIpThread.h"
#include "C_SystemSettingsData.h"
#include "T_HttpClient.h"
#include "Utilities.h"

CSystemSettings::CSystemSettings(int32_t id) : CCRUD(id, false) {}

CSystemSettings::~CSystemSettings() {
    ShutdownEntity();
    // Resetting here joins any running detection while this object is still whole, since
    // RunDetection calls this object's members.
    DetectionThread.reset();
}

bool CSystemSettings::CanDelete(std::string& reason) {
    // Settings can never be deleted, and no reason text is given.
    reason.clear();
    return false;
}

bool CSystemSettings::LoadWorkData() {
    CFactory* factory = Factory();
    if (!factory) {
        SetLastError("no factory");
        return false;
    }
    std::unique_ptr<CSystemSettingsData> data =
        factory->CreateObjectAs<CSystemSettingsData>("CSystemSettingsData");
    CDataLayer* dataLayer = factory->GetDataLayer();
    if (!data || !dataLayer) {
        SetLastError("data layer not available");
        return false;
    }
    if (!dataLayer->LoadSystemSettings(*data)) {
        SetLastError("LoadSystemSettings failed -> " + dataLayer->TakeLastError());
        return false;
    }
    // The cast keeps only the low 16 bits of the stored port number.
    RtpBasePort = static_cast<uint16_t>(data->RtpBasePort);
    {
        std::lock_guard guard(FValuesLock);
        StaticPublicAddress = data->StaticPublicIP;
        // The public address starts as the static one. When that is empty, detection fills it in
        // later.
        PublicAddress = data->StaticPublicIP;
        Realm = data->Realm;
        UserAgent = data->SipUserAgent;
        PrimaryLookupUrl = data->PrimaryLookupUrl;
        SecondaryLookupUrl = data->SecondaryLookupUrl;
    }
    Verbosity = data->Verbosity;
    // Zero makes the next eligible clock event start detection immediately.
    LastDetection = 0;
    // release hands the object to the factory's FreeObject, so the unique_ptr does not delete it a
    // second time.
    factory->FreeObject(data.release());
    return true;
}

bool CSystemSettings::ProcessClockEvent(int32_t clockId, int32_t period) {
    const bool result = CCRUD::ProcessClockEvent(clockId, period);
    // The base clock handling always runs and its result is always returned. Detection adds work
    // only when it succeeded, detection is enabled and the entity is working.
    if (!result || !DetectionEnabled.load() || !IsWorking()) return result;
    try {
        const TDateTime now = Now();
        // TDateTime counts days, so the difference times 86400 is seconds. Example: 0.0005 days is
        // 43.2 s, so that event is skipped.
        if (LastDetection != 0 && (now - LastDetection) * 86400.0 < 60.0) return result;
        // The time advances even when a static address makes detection unnecessary, so that check
        // repeats at most once a minute.
        LastDetection = now;
        if (GetStaticPublicAddress().empty()) {
            // The previous lookup ended long ago (its HTTP time-out is far below 60 s).
            DetectionThread.reset();
            DetectionThread = std::make_unique<CPublicIpThread>(*this);
            DetectionThread->Start();
        }
    } catch (...) {
        Log(ID, "Exception while my public IP resolving");
    }
    return result;
}

void CSystemSettings::WaitForDetection() {
    if (DetectionThread) DetectionThread->Wait();
}

bool CSystemSettings::QueryLookupAddress(const std::string& address) {
    if (address.empty()) {
        SetLastError("invalid resolve URL: " + address);
        return false;
    }
    std::string url = address;
    if (url.size() < 7 || strncasecmp(url.c_str(), "http://", 7) != 0) url = "http://" + url;
    THttpClient client;
    long status = 0;
    std::string body, error;
    // On failure, the error text combines the client's message, the status code and at most 200
    // characters of the body.
    if (!client.Get(url, status, body, error)) {
        const std::string description = "ex_ception class: THttpClient, ex_ception msg: " + error;
        SetLastError("HTTP ex_ception  -> " + description +
                     " - resp code: " + std::to_string(status) + " - " + body.substr(0, 200));
        return false;
    }
    // Services end the answer with a line break; the address itself must not carry it
    // into the contact header.
    const size_t first = body.find_first_not_of(" \t\r\n");
    const size_t last = body.find_last_not_of(" \t\r\n");
    const std::string answer =
        first == std::string::npos ? std::string() : body.substr(first, last - first + 1);
    if (!IsIPv4Address(answer) || answer.find_first_of(" \t\r\n") != std::string::npos) {
        SetLastError("invalid ip address get (" + body.substr(0, 200) + ")");
        return false;
    }
    SetPublicAddress(answer);
    return true;
}

void CSystemSettings::RunDetection() {
    try {
        std::string primary, secondary;
        {
            // The URLs are copied under the lock, which is released before the HTTP calls, so
            // other readers of the settings are not blocked during a lookup.
            std::lock_guard guard(FValuesLock);
            primary = PrimaryLookupUrl;
            secondary = SecondaryLookupUrl;
        }
        bool resolved = QueryLookupAddress(primary);
        if (!resolved) {
            // The failure text is taken, and so cleared, only when verbosity is above 0; otherwise
            // it stays as the last error.
            if (GetVerbosity() > 0)
                Log(ID, "Failure on public IP detection with primary nat solve url -> " +
                            TakeLastError());
            // The secondary URL is tried only after the primary fails.
            resolved = QueryLookupAddress(secondary);
            if (!resolved && GetVerbosity() > 0)
                Log(ID, "Failure on public IP detection with secondary nat solve url -> " +
                            TakeLastError());
        }
        // "Public IP ADDRESS not resolved" would go to a diagnostics monitor that this
        // system does not have.
        if (resolved && GetVerbosity() > 1)
            Log(ID, "My public ip address resolved: " + GetPublicAddress());
    } catch (...) {
    }
}

std::string CSystemSettings::GetRealm() const {
    // Each getter returns a copy taken under the lock, so the caller's string stays consistent
    // while detection replaces the value.
    std::lock_guard guard(FValuesLock);
    return Realm;
}

std::string CSystemSettings::GetUserAgent() const {
    std::lock_guard guard(FValuesLock);
    return UserAgent;
}

void CSystemSettings::SetUserAgent(const std::string& text) {
    std::lock_guard guard(FValuesLock);
    UserAgent = text;
}

std::string CSystemSettings::GetStaticPublicAddress() const {
    std::lock_guard guard(FValuesLock);
    return StaticPublicAddress;
}

std::string CSystemSettings::GetPublicAddress() const {
    std::lock_guard guard(FValuesLock);
    return PublicAddress;
}

void CSystemSettings::SetPublicAddress(const std::string& address) {
    // Called from the detection thread, hence the lock.
    std::lock_guard guard(FValuesLock);
    PublicAddress = address;
}

void CSystemSettings::SetLookupUrls(const std::string& primary, const std::string& secondary) {
    std::lock_guard guard(FValuesLock);
    // Both URLs change under one lock, so a detection pass never copies a mixed pair.
    PrimaryLookupUrl = primary;
    SecondaryLookupUrl = secondary;
}
