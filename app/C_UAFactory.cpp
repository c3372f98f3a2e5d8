/*
 * Builds and owns the user agent's shared services on first request: the logger, the data layer,
 * the codec converter, the network registry, the DNS resolver, the RTP port broker, the transports
 * and the protocol interfaces. Simple services are created under ServicesLock. Transports and
 * protocol interfaces are checked, then checked again after SystemLock is taken, initialised and
 * finally published under ServicesLock, so two threads never both build one. Once IsDestroying
 * holds, GetLogger and every Get that builds a service decline to create it. The factory also
 * picks the local address to advertise toward a remote, using the registry's address list, a
 * transport's binding and the public address from the system settings. Failures become
 * SetLastError plus a null or empty result.
 */
#include "C_UAFactory.h"

#include "AppFolders.h"
#include "C_Converter.h"
#include "C_DNSthread.h"
#include "C_NetworkInterface.h"
#include "C_RtpPortBroker.h"
#include "C_SIPInterface.h"
#include "C_SdpSession.h"
#include "C_SipMessage.h"
#include "C_SystemSettings.h"
#include "C_TxtLogger.h"
#include "C_UADataLayer.h"
#include "C_UASIPInterface.h"
#include "C_UASystemSettings.h"
#include "C_UDPSocket.h"
#include "C_VevevaderVIDivTransport.h"
#include "DateTime.h"
#include "Definitions.h"
#include "I_TransportBinding.h"
#include "SipTransactionFactory.h"
#include "Utilities.h"

namespace {

// What the address choices read from a transport's binding.
struct TBoundAddress {
    std::string Address;  // empty without a transport
    uint16_t Port = 0;
    std::string Default;  // the transport's default address, possibly empty
};

// Without a binding, the result has an empty address, port 0 and no default.
TBoundAddress ReadBinding(ITransportBinding* binding) {
    TBoundAddress bound;
    if (!binding) return bound;
    binding->GetBinding(bound.Address, bound.Port);
    bound.Default = binding->GetDefaultAddress();
    return bound;
}

bool IsBoundToOneAddress(const TBoundAddress& bound) {
    return !bound.Address.empty() && bound.Address != "0.0.0.0";
}

using TLocalList = std::vector<CNetworkInterface::TLocalAddress>;

// The local address toward a private remote address: the one bound to, else the one
// sharing the longest prefix with the remote within its own network, else the fallback.
std::string ChooseTowardPrivate(const TLocalList& locals, const TBoundAddress& bound,
                                const std::string& remote, bool defaultFirst) {
    if (locals.empty()) return {};
    // A single local address needs no choice, not even a bound one.
    if (locals.size() == 1) return locals[0].Address;
    if (IsBoundToOneAddress(bound)) return bound.Address;
    const CNetworkInterface::TLocalAddress* best = nullptr;
    int bestScore = 0;
    for (const auto& local : locals) {
        // A score of 0 never wins, so a remote outside every local network falls through to the
        // default or to the first local address.
        const int score = CommonPrefixLength(local.Address, remote, local.MaskLength);
        // A strict comparison keeps the earlier address when two scores tie.
        if (score > bestScore) {
            bestScore = score;
            best = &local;
        }
    }
    if (best) return best->Address;
    // defaultFirst decides whether the transport's default address is preferred over the first
    // local address.
    if (defaultFirst && !bound.Default.empty()) return bound.Default;
    return locals[0].Address;
}

constexpr int kSipType = static_cast<int>(TTransportType::Sip);

bool IsTransportType(int type) {
    // Guards every index into the per-type slot arrays.
    return type >= 0 && type < kTransportTypeCount;
}

// The types that have a protocol interface; the others are endpoints without one.
bool HasProtocolInterface(int type) {
    if (!IsTransportType(type)) return false;
    switch (static_cast<TTransportType>(type)) {
        case TTransportType::Gui:
        case TTransportType::Sip:
        case TTransportType::File:
        case TTransportType::Wan:
        case TTransportType::HtmlGui:
            return true;
        default:
            return false;
    }
}

}  // namespace

CUAFactory::CUAFactory(CObject* mainWindow)
    : CUAFactory(mainWindow, ConfigFolder(), StateFolder(), ProgramFolder()) {}

// The folders are taken as parameters so that tests can use their own. The session and message
// classes are registered here so they can be created by name.
CUAFactory::CUAFactory(CObject* mainWindow, const std::string& configFolder,
                       const std::string& stateFolder, const std::string& programFolder)
    : MainWindow(mainWindow),
      FConfigFolder(configFolder),
      FStateFolder(stateFolder),
      FProgramFolder(programFolder) {
    RegisterClass("CSdpSession", [] { return std::make_unique<CSdpSession>(); });
    RegisterClass("CSipMessage", [] { return std::make_unique<CSipMessage>(); });
}

CUAFactory::~CUAFactory() {
    // Services are torn down while this object's members still exist.
    DestroyAll();
}

CTxtLogger* CUAFactory::GetLogger() {
    // This lock-free read lets callers skip ServicesLock once a logger exists. The acquire load
    // pairs with the release store below.
    if (CTxtLogger* logger = FLoggerView.load(std::memory_order_acquire)) return logger;
    // During destruction no logger is created, and null is returned.
    if (IsDestroying()) return nullptr;
    std::lock_guard guard(ServicesLock);
    if (!Logger) {
        try {
            Logger = std::make_unique<CTxtLogger>(FStateFolder, "UALog");
            Logger->WriteLine(GetName(), Now(), 0, "Logger lazy initialization OK.");
        } catch (...) {
            Logger.reset();
        }
    }
    // The view is stored only after construction and the first line, so another thread never sees
    // a half-built logger.
    FLoggerView.store(Logger.get(), std::memory_order_release);
    return Logger.get();
}

CDataLayer* CUAFactory::GetDataLayer() {
    return GetUADataLayer();
}

CUADataLayer* CUAFactory::GetUADataLayer() {
    std::lock_guard guard(ServicesLock);
    // CUADataLayer reads its file in its constructor, so the first call pays for that read while
    // holding ServicesLock.
    if (!DataLayer && !IsDestroying()) {
        try {
            auto dataLayer = std::make_unique<CUADataLayer>(FConfigFolder, FProgramFolder);
            // The logger is attached before the object is published in the slot.
            AttachLogger(dataLayer.get());
            DataLayer = std::move(dataLayer);
        } catch (...) {
            // After an exception the slot stays empty and null is returned; a later call tries
            // again.
            SetLastError("Exception on \"GetDataLayer\"");
        }
    }
    return static_cast<CUADataLayer*>(DataLayer.get());
}

void CUAFactory::DropDataLayer() {
    std::lock_guard guard(ServicesLock);
    // The next GetUADataLayer builds a fresh layer, which rereads the file. Pointers obtained
    // earlier no longer refer to a live object.
    DataLayer.reset();
}

std::unique_ptr<CSystemSettings> CUAFactory::CreateSystemSettings() {
    // Each call returns a new object that the caller owns; nothing is cached.
    return std::make_unique<CUASystemSettings>(NewId());
}

CConverter* CUAFactory::GetConverter() {
    std::lock_guard guard(ServicesLock);
    if (!Converter && !IsDestroying()) {
        // The codec plug-ins sit in "codec/" beside the program (or where the program
        // was installed); a factory given another program folder looks there.
        Converter = std::make_unique<CConverter>(FProgramFolder == ProgramFolder()
                                                     ? CConverter::DefaultCodecFolder()
                                                     : FProgramFolder + "codec/");
    }
    return static_cast<CConverter*>(Converter.get());
}

// ---------------------------------------------------------------- network services

std::unique_ptr<CNetworkInterface> CUAFactory::CreateNetworkInterface() {
    // Called by GetNetworkInterface; a null result leaves the slot empty.
    return std::make_unique<CNetworkInterface>();
}

CNetworkInterface* CUAFactory::GetNetworkInterface() {
    std::lock_guard guard(ServicesLock);
    if (!NetworkInterface && !IsDestroying()) {
        try {
            std::unique_ptr<CNetworkInterface> registry = CreateNetworkInterface();
            // A null registry is not an error: the slot stays empty and later calls try again.
            if (registry) {
                AttachLogger(registry.get());
                // Init runs before publication, so no caller gets an uninitialised registry.
                registry->Init();
                NetworkInterface = std::move(registry);
            }
        } catch (...) {
            SetLastError("Exception on \"GetNetworkInterface\"");
        }
    }
    return static_cast<CNetworkInterface*>(NetworkInterface.get());
}

CDNSthread* CUAFactory::GetDnsResolver() {
    std::lock_guard guard(ServicesLock);
    if (!DnsResolver && !IsDestroying()) {
        try {
            DnsResolver = std::make_unique<CDNSthread>();
        } catch (...) {
            SetLastError("Exception on \"GetDnsResolver\"");
        }
    }
    return static_cast<CDNSthread*>(DnsResolver.get());
}

CUDPSocket* CUAFactory::GetUdpSocket(const std::string& address, uint16_t port,
                                     const TUdpDatagramHandler& onDatagram,
                                     const TUdpErrorHandler& onError, const TRxLock& lock) {
    // Built once, for the error texts below.
    const std::string endpoint = address + ":" + std::to_string(port);
    // `step` records progress, so an exception report names the last stage reached; for example,
    // code 7 means SetBinding had already failed and the error text was built.
    int step = 1;
    try {
        CNetworkInterface* registry = GetNetworkInterface();
        step = 2;
        CUDPSocket* socket = registry ? registry->GetUdpSocket(address, port, lock) : nullptr;
        step = 3;
        if (!socket) {
            SetLastError("Factory->GetUdpSocket " + endpoint + " failure -> " +
                         (registry ? registry->TakeLastError() : GetLastError()));
            return nullptr;
        }
        step = 4;
        AttachLogger(socket);
        step = 5;
        if (!socket->SetBinding(address, port)) {
            step = 6;
            const std::string error = "Factory->GetUdpSocket " + endpoint +
                                      " failure -> SetBinding failed -> " + socket->GetLastError();
            step = 7;
            // A socket that cannot bind goes back to the registry before the error is recorded.
            registry->DropUDPSocket(socket);
            step = 8;
            SetLastError(error);
            return nullptr;
        }
        step = 9;
        // The handlers are installed only after binding succeeds, so a socket that is dropped
        // never gets them.
        socket->SetDatagramHandler(onDatagram);
        step = 10;
        socket->SetErrorHandler(onError);
        step = 11;
        return socket;
    } catch (...) {
        SetLastError("Factory->Exception on GetUdpSocket -> error code: " + std::to_string(step));
        return nullptr;
    }
}

bool CUAFactory::ReleaseUdpSocket(CUDPSocket* socket) {
    // Null counts as released, and so does the case where no registry can be obtained.
    if (!socket) return true;
    CNetworkInterface* registry = GetNetworkInterface();
    return registry ? registry->DropUDPSocket(socket) : true;
}

int32_t CUAFactory::GetLocalAddressCount() {
    CNetworkInterface* registry = GetNetworkInterface();
    // Without a registry, each of these queries gives a neutral answer: 0, an empty string or
    // false.
    return registry ? registry->GetLocalAddressCount() : 0;
}

std::string CUAFactory::GetLocalAddress(int32_t index) {
    CNetworkInterface* registry = GetNetworkInterface();
    return registry ? registry->GetLocalAddress(index) : std::string();
}

int32_t CUAFactory::GetMaskLength(int32_t index) {
    CNetworkInterface* registry = GetNetworkInterface();
    return registry ? registry->GetMaskLength(index) : 0;
}

bool CUAFactory::IsNetworkAvailable() {
    CNetworkInterface* registry = GetNetworkInterface();
    return registry && registry->IsNetworkAvailable();
}

bool CUAFactory::IsLocalAddress(const std::string& address) {
    CNetworkInterface* registry = GetNetworkInterface();
    return registry && registry->IsLocalAddress(address);
}

CObject* CUAFactory::PublishedService(const std::unique_ptr<CObject>& slot) {
    std::lock_guard guard(ServicesLock);
    // The read takes the same lock as the stores into the slot, so it is ordered with them.
    return slot.get();
}

ITransportBinding* CUAFactory::GetTransportBinding(int type) {
    if (!IsTransportType(type)) return nullptr;
    std::lock_guard guard(ServicesLock);
    // dynamic_cast gives null when the stored transport has no binding interface, just as an empty
    // slot does.
    return dynamic_cast<ITransportBinding*>(Transports[static_cast<std::size_t>(type)].get());
}

std::string CUAFactory::GetContactAddress(int type, const std::string& remote) {
    try {
        const TBoundAddress bound = ReadBinding(GetTransportBinding(type));
        std::string address;
        // A private remote gets a local interface address; a public one gets the configured public
        // address.
        if (IsPrivateAddress(remote)) {
            CNetworkInterface* registry = GetNetworkInterface();
            address = ChooseTowardPrivate(registry ? registry->GetLocalAddresses() : TLocalList(),
                                          bound, remote, true);
        } else if (CSystemSettings* settings = GetSystemSettings()) {
            address = settings->GetPublicAddress();
        }
        // The port always comes from the transport's binding: 0 without a transport, and an empty
        // address still gives ":" followed by the port.
        return address + ":" + std::to_string(bound.Port);
    } catch (...) {
        SetLastError("Exception on \"GetContactAddress\"");
        return {};
    }
}

std::string CUAFactory::GetLocalAddressFor(const std::string& remote) {
    try {
        // For a public remote no binding is consulted.
        if (!IsPrivateAddress(remote)) {
            CSystemSettings* settings = GetSystemSettings();
            return settings ? settings->GetPublicAddress() : std::string();
        }
        const TBoundAddress bound = ReadBinding(GetTransportBinding(kSipType));
        CNetworkInterface* registry = GetNetworkInterface();
        // defaultFirst is false here, so the first local address beats the transport's default
        // when no network matches.
        return ChooseTowardPrivate(registry ? registry->GetLocalAddresses() : TLocalList(), bound,
                                   remote, false);
    } catch (...) {
        SetLastError("Exception on \"GetLocalAddressFor\"");
        return {};
    }
}

std::string CUAFactory::GetSipLocalAddress() {
    try {
        CNetworkInterface* registry = GetNetworkInterface();
        const TLocalList locals = registry ? registry->GetLocalAddresses() : TLocalList();
        if (locals.empty()) return {};
        // One local address is used at once, whatever the binding says.
        if (locals.size() == 1) return locals[0].Address;
        const TBoundAddress bound = ReadBinding(GetTransportBinding(kSipType));
        if (IsBoundToOneAddress(bound)) return bound.Address;
        // A public address is preferred; a loopback address is not public, only not private.
        for (const auto& local : locals) {
            if (!IsPrivateAddress(local.Address) && !local.Address.starts_with("127."))
                return local.Address;
        }
        // Reached only when every local address is private or loopback.
        if (!bound.Default.empty()) return bound.Default;
        return locals[0].Address;
    } catch (...) {
        SetLastError("Exception on \"GetSipLocalAddress\"");
        return {};
    }
}

std::string CUAFactory::GetTransportLocalAddress(int type) {
    try {
        CNetworkInterface* registry = GetNetworkInterface();
        const TLocalList locals = registry ? registry->GetLocalAddresses() : TLocalList();
        if (locals.empty()) return {};
        if (locals.size() == 1) return locals[0].Address;
        const TBoundAddress bound = ReadBinding(GetTransportBinding(type));
        if (IsBoundToOneAddress(bound)) return bound.Address;
        // Unlike the SIP choice, the default counts here only when it is an IPv4 address.
        if (IsIPv4Address(bound.Default)) return bound.Default;
        return locals[0].Address;
    } catch (...) {
        SetLastError("Exception on \"GetTransportLocalAddress\"");
        return {};
    }
}

CRtpPortBroker* CUAFactory::GetRtpPortBroker() {
    std::lock_guard guard(ServicesLock);
    if (!RtpPortBroker && !IsDestroying()) {
        CSystemSettings* settings = GetSystemSettings();
        // The base port comes from the system settings, or 5004 when there are none.
        auto broker = std::make_unique<CRtpPortBroker>(
            settings ? settings->GetRtpBasePort() : static_cast<uint16_t>(5004), NewId());
        AttachLogger(broker.get());
        RtpPortBroker = std::move(broker);
    }
    return static_cast<CRtpPortBroker*>(RtpPortBroker.get());
}

// ---------------------------------------------------------------- transports and protocols

std::unique_ptr<CTransport> CUAFactory::CreateTransport(int type) {
    // Only SIP has a transport here; other types give null, and GetTransport then returns null
    // without an error.
    if (type != kSipType) return nullptr;
    return std::make_unique<CVevevaderVIDivTransport>(NewId());
}

CTransport* CUAFactory::GetTransport(int type) {
    if (!IsTransportType(type)) return nullptr;
    const std::size_t index = static_cast<std::size_t>(type);
    // Fast path: an existing transport is returned without taking SystemLock.
    if (CObject* existing = PublishedService(Transports[index]))
        return static_cast<CTransport*>(existing);
    // Initialising binds the socket and registers with the clock under SystemLock, which
    // comes before ServicesLock (see the lock order in C_Factory.h).
    std::lock_guard system(SystemLock);
    // Checked again under SystemLock, because another thread may have created the transport while
    // this one waited.
    if (CObject* existing = PublishedService(Transports[index]))
        return static_cast<CTransport*>(existing);
    if (IsDestroying()) return nullptr;
    try {
        std::unique_ptr<CTransport> transport = CreateTransport(type);
        if (!transport) return nullptr;
        AttachLogger(transport.get());
        // Init runs with SystemLock held but not ServicesLock; only the publishing store takes
        // ServicesLock.
        transport->Init();
        CTransport* created = transport.get();
        std::lock_guard guard(ServicesLock);
        Transports[index] = std::move(transport);
        return created;
    } catch (...) {
        SetLastError("Exception on \"GetTransport\"");
        return nullptr;
    }
}

IMessageTransport* CUAFactory::GetMessageTransport(int type) {
    return GetTransport(type);
}

void CUAFactory::StopTransport(int type) {
    if (!IsTransportType(type)) return;
    std::unique_ptr<CObject> transport;
    {
        std::lock_guard guard(ServicesLock);
        // The transport is moved out under the lock, so other callers see an empty slot at once,
        // and Stop then runs without ServicesLock held.
        transport = std::move(Transports[static_cast<std::size_t>(type)]);
    }
    if (!transport) return;
    static_cast<CTransport*>(transport.get())->Stop();
    transport.reset();
}

std::unique_ptr<CProtocolInterface> CUAFactory::CreateProtocolInterface(int type) {
    if (type != kSipType) return nullptr;
    return std::make_unique<CUASIPInterface>(NewId());
}

CProtocolInterface* CUAFactory::GetProtocolInterface(int type) {
    // Types without a protocol interface return null before any lock is taken.
    if (!HasProtocolInterface(type)) return nullptr;
    const std::size_t index = static_cast<std::size_t>(type);
    if (CObject* existing = PublishedService(ProtocolInterfaces[index]))
        return static_cast<CProtocolInterface*>(existing);
    // InitSessionLists takes SystemLock, which comes before ServicesLock (see the lock
    // order in C_Factory.h): a receive thread holding SystemLock may be asking too.
    std::lock_guard system(SystemLock);
    if (CObject* existing = PublishedService(ProtocolInterfaces[index]))
        return static_cast<CProtocolInterface*>(existing);
    if (IsDestroying()) return nullptr;
    try {
        std::unique_ptr<CProtocolInterface> protocol = CreateProtocolInterface(type);
        if (!protocol) return nullptr;
        AttachLogger(protocol.get());
        // Session lists are set up before publication, so no caller gets an uninitialised
        // interface.
        protocol->InitSessionLists();
        CProtocolInterface* created = protocol.get();
        std::lock_guard guard(ServicesLock);
        ProtocolInterfaces[index] = std::move(protocol);
        return created;
    } catch (...) {
        SetLastError("Exception on \"GetProtocolInterface\"");
        return nullptr;
    }
}

void CUAFactory::FreeProtocolInterface(int type) {
    if (!IsTransportType(type)) return;
    std::unique_ptr<CObject> protocol;
    {
        std::lock_guard guard(ServicesLock);
        // Moved out under the lock and destroyed outside it, as in StopTransport.
        protocol = std::move(ProtocolInterfaces[static_cast<std::size_t>(type)]);
    }
    if (!protocol) return;
    // The logger is detached as an observer before the interface is destroyed.
    if (CTxtLogger* logger = GetLogger())
        static_cast<CProtocolInterface*>(protocol.get())->RemoveObserver(logger);
    protocol.reset();
}

CTransaction* CUAFactory::CreateTransaction(int32_t diagId, uint8_t protocol, CMessage* request,
                                            uint8_t direction) {
    // The owner-protocol transactions (Gui and Wan) are not part of the user agent.
    if (protocol != kSipType) return nullptr;
    std::string error;
    // The helper reports failure through `error`, which then becomes the factory's last error; a
    // null result is returned unchanged.
    CTransaction* transaction = NewSipTransaction(diagId, request, direction, error);
    if (!transaction) SetLastError(error);
    return transaction;
}
