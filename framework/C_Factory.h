// The single owner of the process's long-lived services (created on first request),
// creation of short-lived objects by class name, identifiers and shared locks. The user
// agent's factory derives from it and supplies the logger, the configuration data layer
// and the network, protocol and media services.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "C_Object.h"
#include "T_Crypt.h"

class CClock;
class CCriticalSection;
class CDataLayer;
class CObjectQueue;
class CObservable;
class CRecordCircularQueue;
class CSystemMessage;
class CSystemSettings;
class CTxtLogger;
class CNetworkInterface;
class CTransport;
class CProtocolInterface;
class CRtpPortBroker;
class CDNSthread;
class CConverter;
class CUDPSocket;
class TRxLock;
class CMessage;
class CTransaction;
class IMessageTransport;

// The owner callbacks of a UDP socket, run in its receive thread: a datagram (socket ID,
// source address, length, bytes, source port) and a receive error (socket ID, source
// address, error code, source port).
using TUdpDatagramHandler =
    std::function<void(int32_t, const std::string&, int32_t, const uint8_t*, uint16_t)>;
using TUdpErrorHandler = std::function<void(int32_t, const std::string&, int32_t, uint16_t)>;

constexpr int kTransportTypeCount = 7;

class CFactory : public CObject {
public:
    CFactory();
    ~CFactory() override;

    std::string GetDefaultName() const override { return "Factory"; }

    // --- identifiers (safe from any thread) ---
    int32_t NewId();
    std::string NextSequence();
    std::string NewCallId();
    std::string NewTag();
    std::string NewBranch();
    std::string NewNonce();

    // --- creation by class name ---
    using TCreator = std::function<std::unique_ptr<CObject>()>;
    // Adds a class to the create-by-name table (names compare without letter case).
    void RegisterClass(const std::string& className, TCreator creator);
    std::unique_ptr<CObject> CreateObject(const std::string& className);
    template <typename T>
    std::unique_ptr<T> CreateObjectAs(const std::string& className) {
        std::unique_ptr<CObject> object = CreateObject(className);
        if (auto* typed = dynamic_cast<T*>(object.get())) {
            object.release();
            return std::unique_ptr<T>(typed);
        }
        return nullptr;
    }
    // Takes the object over and destroys it.
    bool FreeObject(CObject* object);
    std::unique_ptr<CSystemMessage> NewSystemMessage();
    std::unique_ptr<CSystemMessage> CopySystemMessage(const CSystemMessage& message);
    std::unique_ptr<CObjectQueue> NewObjectQueue();
    std::unique_ptr<CRecordCircularQueue> NewRecordQueue(uint16_t recordSize);
    std::unique_ptr<TCrypt> CreateCrypt(uint8_t mode, bool hashEnabled, const std::string& key);
    // MD5 with the configured realm as key: DigestTriple(user, password) is the stored
    // password hash.
    std::unique_ptr<TCrypt> CreateDigestCrypt();
    void FreeCrypt(std::unique_ptr<TCrypt> crypt) { crypt.reset(); }

    // --- core services ---
    virtual CTxtLogger* GetLogger();
    virtual CDataLayer* GetDataLayer();
    virtual CSystemSettings* GetSystemSettings();
    virtual std::unique_ptr<CSystemSettings> CreateSystemSettings();
    CClock* GetSystemClock();
    // The system clock if it exists; never creates it.
    CClock* ExistingSystemClock();
    CClock* GetMMClock();
    virtual CClock* GetClock(int kind);
    std::recursive_mutex& GetSystemLock() { return SystemLock; }
    // Tests drive the system clock by hand: it is then created but never started.
    void SetManualClock(bool manual) { FManualClock = manual; }
    // Attaches the logger to an object as its observer.
    void AttachLogger(CObservable* object);
    // Writes a factory line straight to the logger.
    void FactoryLog(const std::string& text);

    // --- locks ---
    CCriticalSection* GetLockData(const std::string& name);
    void ReleaseLockData(int32_t id);
    std::recursive_mutex* AcquirePooledLock();
    void ReleasePooledLock(std::recursive_mutex* lock);

    // --- optional background services that the user agent never has ---
    virtual CObject* CreateDBMonitor() { return nullptr; }
    virtual CObject* CreateDiagnostics() { return nullptr; }
    virtual CObject* CreateDBReport() { return nullptr; }
    virtual CObject* CreateAuxService() { return nullptr; }

    // --- services of the network, protocol and media layers ---
    virtual bool OwnerCallIdExists(int32_t id);
    virtual CNetworkInterface* GetNetworkInterface() { return nullptr; }
    virtual CTransport* GetTransport(int type);
    virtual CProtocolInterface* GetProtocolInterface(int type);
    virtual CRtpPortBroker* GetRtpPortBroker() { return nullptr; }
    virtual CDNSthread* GetDnsResolver() { return nullptr; }
    virtual CConverter* GetConverter() { return nullptr; }
    // The transport of a type as the protocol layers send through it; nothing when none.
    virtual IMessageTransport* GetMessageTransport(int /*type*/) { return nullptr; }
    // A new, initialised transaction of the protocol's class for `request` (direction 0
    // client, 1 server); the caller owns it. Nothing for other protocols or directions.
    virtual CTransaction* CreateTransaction(int32_t /*diagId*/, uint8_t /*protocol*/,
                                            CMessage* /*request*/, uint8_t /*direction*/) {
        return nullptr;
    }

    // --- sockets and local addresses; the user agent's factory answers them ---
    // A bound socket with the owner's callbacks installed, or nothing (last error set).
    virtual CUDPSocket* GetUdpSocket(const std::string& /*address*/, uint16_t /*port*/,
                                     const TUdpDatagramHandler& /*onDatagram*/,
                                     const TUdpErrorHandler& /*onError*/, const TRxLock& /*lock*/) {
        return nullptr;
    }
    virtual bool ReleaseUdpSocket(CUDPSocket* /*socket*/) { return true; }
    virtual int32_t GetLocalAddressCount() { return 0; }
    virtual std::string GetLocalAddress(int32_t /*index*/) { return {}; }
    virtual int32_t GetMaskLength(int32_t /*index*/) { return 0; }
    virtual bool IsNetworkAvailable() { return false; }
    virtual bool IsLocalAddress(const std::string& /*address*/) { return false; }
    // The local address and port to advertise to `remote` ("address:port").
    virtual std::string GetContactAddress(int /*type*/, const std::string& /*remote*/) {
        return {};
    }
    virtual std::string GetLocalAddressFor(const std::string& /*remote*/) { return {}; }
    virtual std::string GetSipLocalAddress() { return {}; }
    virtual std::string GetTransportLocalAddress(int /*type*/) { return {}; }

protected:
    // Runs the destruction sequence once; the most derived factory calls it first in
    // its destructor, while its own services are still whole.
    void DestroyAll();
    bool IsDestroying() const { return FDestroying.load(); }
    // Takes the service out of its slot under ServicesLock and destroys it after leaving
    // the lock, since its threads may be asking the factory meanwhile; true when there was
    // one.
    template <typename T>
    bool DestroyService(std::unique_ptr<T>& slot) {
        std::unique_ptr<T> service;
        {
            std::lock_guard guard(ServicesLock);
            service = std::move(slot);
        }
        const bool existed = service != nullptr;
        service.reset();
        return existed;
    }

    std::atomic<uint32_t> NextId{0};
    std::atomic<uint16_t> Sequence{0};
    // Lock order, for the whole program: SystemLock first, then ServicesLock, then the
    // private lock of any one object (a clock's pending list, the socket registry, a
    // transport's binding, a logger...). The clock thread and every socket's receive
    // thread hold SystemLock when they reach the factory, so a path that holds
    // ServicesLock never waits for SystemLock: a service whose creation takes SystemLock
    // (a transport, a protocol interface) is created holding SystemLock and only
    // published under ServicesLock. No private lock is held while calling out.
    std::recursive_mutex SystemLock;    // shared by the system clock, transports, interfaces
    std::recursive_mutex ServicesLock;  // guards lazy creation of the services below
    std::unique_ptr<CClock> SystemClock;
    std::unique_ptr<CClock> MMClock;
    // Services of later layers, held as their framework base so that this one sequence
    // destroys everything in order; the user agent's factory creates them.
    std::array<std::unique_ptr<CObject>, kTransportTypeCount> Transports;
    std::unique_ptr<CObject> NetworkInterface;
    std::array<std::unique_ptr<CObject>, kTransportTypeCount> ProtocolInterfaces;
    std::array<std::unique_ptr<CClock>, kTransportTypeCount> InterfaceClocks;
    std::unique_ptr<CObject> RtpPortBroker;
    std::unique_ptr<CObject> DnsResolver;
    std::unique_ptr<CObject> Converter;
    std::unique_ptr<CObject> DBMonitor, Diagnostics, DBReport, AuxService;
    std::unique_ptr<CSystemSettings> SystemSettings;
    std::atomic<CSystemSettings*> FSystemSettingsView{nullptr};
    // Outlive the destruction sequence.
    std::unique_ptr<CDataLayer> DataLayer;
    std::unique_ptr<CTxtLogger> Logger;

private:
    uint32_t Random(uint32_t below);

    struct TPooledLock {
        std::unique_ptr<std::recursive_mutex> Lock;
        bool Free = true;
    };
    std::vector<TPooledLock> LockPool;
    std::mutex LockPoolLock;
    std::map<std::string, std::unique_ptr<CObject>> NamedLocks;  // never filled here
    std::mutex NamedLocksLock;
    std::unique_ptr<CCriticalSection> DataLock;
    std::map<std::string, TCreator> FClasses;  // lower-case name -> creator
    std::mutex FClassesLock;
    std::mutex FRandomLock;
    std::mt19937 FRandom;
    bool FManualClock = false;
    bool FCreatingSettings = false;
    std::atomic<bool> FDestroying{false};
    bool FDestroyed = false;
};

// The process-wide factory, or nothing before it exists and after it is gone.
CFactory* Factory();
