/*
 * Provides the process-wide service hub that Factory() returns. It creates objects by
 * case-insensitive class name, generates ids and random protocol identifiers, hands out shared
 * locks, and builds services such as the system settings and clocks lazily under ServicesLock.
 * DestroyAll tears everything down once in a fixed order, and setting FDestroying stops the lazy
 * getters from building new services during or after it.
 */
#include "C_Factory.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "C_Clock.h"
#include "C_CriticalSection.h"
#include "C_DataLayer.h"
#include "C_IDQueue.h"
#include "C_LogMessage.h"
#include "C_MMClock.h"
#include "C_ObjectQueue.h"
#include "C_RecordCircularQueue.h"
#include "C_SystemMessage.h"
#include "C_SystemSettings.h"
#include "C_SystemSettingsData.h"
#include "C_TxtLogger.h"
#include "C_UdpTransportData.h"
#include "C_UserAgentData.h"
#include "DateTime.h"
#include "Definitions.h"

namespace {

// Set by the first factory constructed and cleared only by that same factory.
std::atomic<CFactory*> g_Factory{nullptr};

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Prints at least eight zero-padded uppercase hex digits, more for wider values: 255 gives
// 000000FF.
std::string Hex8(uint64_t value) {
    char buffer[24];
    std::snprintf(buffer, sizeof buffer, "%08llX", static_cast<unsigned long long>(value));
    return buffer;
}

}  // namespace

CFactory* Factory() {
    return g_Factory.load(std::memory_order_acquire);
}

CFactory::CFactory() : FRandom(std::random_device{}()) {
    // Starts the call sequence at a random value from 0 to 65534.
    Sequence = static_cast<uint16_t>(Random(65535));
    RegisterClass("CSystemSettingsData", [] { return std::make_unique<CSystemSettingsData>(); });
    RegisterClass("CUdpTransportData", [] { return std::make_unique<CUdpTransportData>(); });
    RegisterClass("CUserAgentData", [] { return std::make_unique<CUserAgentData>(); });
    RegisterClass("CSystemMessage", [] { return std::make_unique<CSystemMessage>(); });
    RegisterClass("CLogMessage", [] { return std::make_unique<CLogMessage>(); });
    RegisterClass("CObjectQueue", [] { return std::make_unique<CObjectQueue>(); });
    RegisterClass("CRecordQueue", [] { return std::make_unique<CRecordQueue>(); });
    RegisterClass("CRecordCircularQueue", [] { return std::make_unique<CRecordCircularQueue>(); });
    RegisterClass("CIDQueue", [] { return std::make_unique<CIDQueue>(); });
    // Only replaces a null global, so a second factory leaves the first one registered.
    CFactory* expected = nullptr;
    g_Factory.compare_exchange_strong(expected, this);
}

CFactory::~CFactory() {
    DestroyAll();
    // The data layer and the logger outlive the sequence above.
    DataLayer.reset();
    Logger.reset();
    CFactory* self = this;
    // Cleared only if the global still points at this factory.
    g_Factory.compare_exchange_strong(self, nullptr);
}

// ---------------------------------------------------------------- identifiers

uint32_t CFactory::Random(uint32_t below) {
    std::lock_guard guard(FRandomLock);
    // Draws from 0 to below - 1 under the lock; a below of 0 wraps to the full 32-bit range.
    return std::uniform_int_distribution<uint32_t>(0, below - 1)(FRandom);
}

int32_t CFactory::NewId() {
    uint32_t id;
    // Skips 0 when the 32-bit counter wraps: after 4294967295 the next result is 1. Values above
    // 2147483647 become negative after the cast.
    do {
        id = NextId.fetch_add(1) + 1;
    } while (id == 0);
    return static_cast<int32_t>(id);
}

std::string CFactory::NextSequence() {
    uint16_t value;
    // Same rule in 16 bits: 65535 is followed by 1, returned as decimal text.
    do {
        value = static_cast<uint16_t>(Sequence.fetch_add(1) + 1);
    } while (value == 0);
    return std::to_string(value);
}

std::string CFactory::NewCallId() {
    // Sixteen hex digits: the tick count, then a random value.
    return Hex8(GetTickCount()) + Hex8(Random(2147483647));
}

std::string CFactory::NewTag() {
    return Hex8(Random(2147483647));
}

std::string CFactory::NewBranch() {
    // The sum is formed in 64 bits, so it can exceed eight hex digits rather than wrap.
    return "z9hG4bK" + Hex8(static_cast<uint64_t>(Random(2147483647)) + GetTickCount());
}

std::string CFactory::NewNonce() {
    return std::to_string(static_cast<uint64_t>(Random(1000)) + GetTickCount());
}

// ---------------------------------------------------------------- creation by name

void CFactory::RegisterClass(const std::string& className, TCreator creator) {
    std::lock_guard guard(FClassesLock);
    // Registering a name again, in any letter case, replaces the earlier creator.
    FClasses[Lower(className)] = std::move(creator);
}

std::unique_ptr<CObject> CFactory::CreateObject(const std::string& className) {
    // The creator is copied out so the object is built without holding FClassesLock. A creator
    // that throws is reported like an unknown class.
    TCreator creator;
    {
        std::lock_guard guard(FClassesLock);
        auto it = FClasses.find(Lower(className));
        if (it != FClasses.end()) creator = it->second;
    }
    if (!creator) {
        SetLastError("Class not found:" + className);
        return nullptr;
    }
    try {
        return creator();
    } catch (...) {
        SetLastError("Class not found:" + className);
        return nullptr;
    }
}

bool CFactory::FreeObject(CObject* object) {
    if (!object) {
        SetLastError("null instance");
        return false;
    }
    // Takes ownership of the object; the name is read first for the error text.
    const std::string name = object->GetName();
    try {
        delete object;
        return true;
    } catch (...) {
        SetLastError("Factory -> Exception on destroy " + name);
        return false;
    }
}

std::unique_ptr<CSystemMessage> CFactory::NewSystemMessage() {
    return std::make_unique<CSystemMessage>();
}

std::unique_ptr<CSystemMessage> CFactory::CopySystemMessage(const CSystemMessage& message) {
    auto copy = std::make_unique<CSystemMessage>();
    copy->Code = message.Code;
    copy->SetAttachment(message.GetAttachment());
    std::string name, value;
    // Copies parameters by index until GetParamAt reports no more.
    for (int32_t i = 0; message.GetParamAt(i, name, value); ++i)
        copy->SetParam(name, value);
    return copy;
}

std::unique_ptr<CObjectQueue> CFactory::NewObjectQueue() {
    auto queue = std::make_unique<CObjectQueue>();
    queue->Init();
    return queue;
}

std::unique_ptr<CRecordCircularQueue> CFactory::NewRecordQueue(uint16_t recordSize) {
    auto queue = std::make_unique<CRecordCircularQueue>();
    queue->InitCircular(recordSize, 10, 10);
    return queue;
}

std::unique_ptr<TCrypt> CFactory::CreateCrypt(uint8_t mode, bool hashEnabled,
                                              const std::string& key) {
    return std::make_unique<TCrypt>(mode, key, hashEnabled);
}

std::unique_ptr<TCrypt> CFactory::CreateDigestCrypt() {
    CSystemSettings* settings = GetSystemSettings();
    // Without settings a fixed realm text is used.
    return CreateCrypt(CRYPT_MODE_MD5, true, settings ? settings->GetRealm() : "sonivert");
}

// ---------------------------------------------------------------- services

CTxtLogger* CFactory::GetLogger() {
    return Logger.get();
}

CDataLayer* CFactory::GetDataLayer() {
    return DataLayer.get();
}

std::unique_ptr<CSystemSettings> CFactory::CreateSystemSettings() {
    return std::make_unique<CSystemSettings>(NewId());
}

CSystemSettings* CFactory::GetSystemSettings() {
    // The fast path reads the published pointer without the lock. Once destruction has started
    // nothing new is built, and FCreatingSettings makes a request nested inside the build return
    // null. If the build throws, the view stays null and the next call tries again.
    if (CSystemSettings* settings = FSystemSettingsView.load(std::memory_order_acquire))
        return settings;
    if (FDestroying.load()) return nullptr;
    std::lock_guard guard(ServicesLock);
    if (SystemSettings) return SystemSettings.get();
    // Loading the settings logs, and logging asks for the verbosity: answer "none yet"
    // to that inner request instead of recursing.
    if (FCreatingSettings) return nullptr;
    FCreatingSettings = true;
    try {
        std::unique_ptr<CSystemSettings> settings = CreateSystemSettings();
        if (settings) {
            AttachLogger(settings.get());
            settings->Init();
        }
        SystemSettings = std::move(settings);
    } catch (...) {
        SetLastError("Exception on \"GetSystemSettings\"");
    }
    FCreatingSettings = false;
    FSystemSettingsView.store(SystemSettings.get(), std::memory_order_release);
    return SystemSettings.get();
}

CClock* CFactory::GetSystemClock() {
    std::lock_guard guard(ServicesLock);
    if (!SystemClock && !FDestroying.load()) {
        // Built on first use with a 20 ms tick and SystemLock as its main lock. With FManualClock
        // set it is not started, so ticks come only from direct DoClock calls.
        SystemClock = std::make_unique<CClock>(NewId(), &SystemLock, 20, TThreadPriority::Normal);
        SystemClock->SetClockName("SYS CLOCK");
        if (!FManualClock) SystemClock->Start();
    }
    return SystemClock.get();
}

CClock* CFactory::ExistingSystemClock() {
    // Never creates a clock, so teardown paths can call it without bringing one back.
    std::lock_guard guard(ServicesLock);
    return SystemClock.get();
}

CClock* CFactory::GetMMClock() {
    std::lock_guard guard(ServicesLock);
    if (!MMClock && !FDestroying.load()) {
        MMClock = std::make_unique<CMMClock>(NewId());
        if (!FManualClock) MMClock->Start();
    }
    return MMClock.get();
}

CClock* CFactory::GetClock(int) {
    // The argument is ignored; every caller gets the system clock.
    return GetSystemClock();
}

void CFactory::AttachLogger(CObservable* object) {
    if (!object) return;
    if (CTxtLogger* logger = GetLogger()) object->AddObserver(logger);
}

void CFactory::FactoryLog(const std::string& text) {
    if (CTxtLogger* logger = GetLogger()) logger->WriteLine("Factory", Now(), ID, text);
}

bool CFactory::OwnerCallIdExists(int32_t) {
    return false;
}

CTransport* CFactory::GetTransport(int) {
    return nullptr;
}

CProtocolInterface* CFactory::GetProtocolInterface(int) {
    return nullptr;
}

// ---------------------------------------------------------------- locks

CCriticalSection* CFactory::GetLockData(const std::string&) {
    // The name is ignored: every caller shares one lock created on first request.
    std::lock_guard guard(ServicesLock);
    if (!DataLock) DataLock = std::make_unique<CCriticalSection>(NewId(), GetLogger());
    return DataLock.get();
}

void CFactory::ReleaseLockData(int32_t id) {
    if (CTxtLogger* logger = GetLogger())
        logger->WriteLine("Factory", Now(), id, "ReleaseLockData");
}

// Returns the first free lock, or grows the pool by ten and hands out the first new one. Locks are
// held by unique_ptr, so pointers already handed out stay valid when the vector grows.
std::recursive_mutex* CFactory::AcquirePooledLock() {
    std::lock_guard guard(LockPoolLock);
    for (TPooledLock& entry : LockPool)
        if (entry.Free) {
            entry.Free = false;
            return entry.Lock.get();
        }
    const size_t first = LockPool.size();
    for (int i = 0; i < 10; ++i)
        LockPool.push_back({std::make_unique<std::recursive_mutex>(), true});
    LockPool[first].Free = false;
    return LockPool[first].Lock.get();
}

void CFactory::ReleasePooledLock(std::recursive_mutex* lock) {
    std::lock_guard guard(LockPoolLock);
    for (TPooledLock& entry : LockPool)
        if (entry.Lock.get() == lock) entry.Free = true;
}

// ---------------------------------------------------------------- destruction

void CFactory::DestroyAll() {
    // Runs only once. FDestroying stops the lazy getters from building services again, and step
    // records how far teardown got, for the log line in the handler.
    if (FDestroyed) return;
    FDestroyed = true;
    FDestroying = true;
    int step = 0;
    try {
        FactoryLog("Factory destroying ...");
        step = 1;
        FactoryLog("lock_data destroying ...");
        {
            std::lock_guard guard(NamedLocksLock);
            NamedLocks.clear();
        }
        step = 2;
        DataLock.reset();
        FactoryLog("lock_data destroyed");
        step = 3;
        // The published settings pointer is cleared before the settings go, so fast-path reads
        // find null from here on.
        FSystemSettingsView.store(nullptr);
        if (DestroyService(SystemSettings)) FactoryLog("SystemSettings destroyed");
        step = 4;
        for (int type = 0; type < kTransportTypeCount; ++type) {
            const std::string name = TransportTypeText(static_cast<uint8_t>(type));
            // Destructors cannot throw here, so the "destroy exception" lines of a
            // failing destruction never occur.
            if (DestroyService(Transports[type])) FactoryLog("Transport[" + name + "] destroyed");
            if (DestroyService(ProtocolInterfaces[type]))
                FactoryLog("ProtocolInterface[" + name + "] destroyed");
        }
        step = 5;
        if (DestroyService(NetworkInterface)) FactoryLog("NetworkInterface destroyed");
        step = 6;
        if (DestroyService(RtpPortBroker)) FactoryLog("RtpPortBroker destroyed");
        step = 7;
        if (DestroyService(SystemClock)) FactoryLog("SystemClock destroyed");
        step = 8;
        for (int type = 0; type < kTransportTypeCount; ++type) {
            if (!InterfaceClocks[type]) continue;
            const std::string name = TransportTypeText(static_cast<uint8_t>(type));
            InterfaceClocks[type].reset();
            FactoryLog("InterfaceClock[" + name + "] destroyed");
        }
        step = 9;
        if (MMClock) {
            MMClock.reset();
            FactoryLog("MMClock destroyed");
        }
        step = 10;
        if (DBMonitor) {
            DBMonitor.reset();
            FactoryLog("DBMonitor destroyed");
        }
        step = 11;
        if (DBReport) {
            DBReport.reset();
            FactoryLog("DBReport destroyed");
        }
        step = 12;
        if (Diagnostics) {
            Diagnostics.reset();
            FactoryLog("Diagnostics destroyed");
        }
        step = 13;
        AuxService.reset();
        step = 14;
        if (DnsResolver) {
            DnsResolver.reset();
            FactoryLog("DNS_resolver destroyed");
        }
        step = 15;
        if (Converter) {
            Converter.reset();
            FactoryLog("converter destroyed");
        }
        step = 16;
        FactoryLog("SystemLock destroyed");
        step = 17;
        {
            std::lock_guard guard(LockPoolLock);
            // Clearing the pool destroys every pooled lock, including ones still marked in use.
            LockPool.clear();
        }
        step = 19;
    } catch (...) {
        FactoryLog("CFactory destroying exception @ " + std::to_string(step));
    }
}
