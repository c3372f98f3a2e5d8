// The user agent's factory: supplies the logger and the configuration data layer and
// chooses the user agent's classes for the system settings and the services of the
// network, protocol and media layers.
#pragma once

#include <atomic>
#include <string>

#include "C_Factory.h"

class CUADataLayer;
class ITransportBinding;

class CUAFactory : public CFactory {
public:
    // `mainWindow` is the window that created the factory (may be absent).
    explicit CUAFactory(CObject* mainWindow);
    // Tests give their own folders for the configuration, the log and the program.
    CUAFactory(CObject* mainWindow, const std::string& configFolder, const std::string& stateFolder,
               const std::string& programFolder);
    ~CUAFactory() override;

    std::string GetDefaultName() const override { return "UserAgentFactory"; }
    CTxtLogger* GetLogger() override;
    CDataLayer* GetDataLayer() override;
    // The data layer with its user agent operations.
    CUADataLayer* GetUADataLayer();
    // Destroys the data layer so that the next request reads the file again.
    void DropDataLayer();
    std::unique_ptr<CSystemSettings> CreateSystemSettings() override;
    CConverter* GetConverter() override;
    CRtpPortBroker* GetRtpPortBroker() override;

    // --- network services ---
    CNetworkInterface* GetNetworkInterface() override;
    CDNSthread* GetDnsResolver() override;
    CUDPSocket* GetUdpSocket(const std::string& address, uint16_t port,
                             const TUdpDatagramHandler& onDatagram, const TUdpErrorHandler& onError,
                             const TRxLock& lock) override;
    bool ReleaseUdpSocket(CUDPSocket* socket) override;
    int32_t GetLocalAddressCount() override;
    std::string GetLocalAddress(int32_t index) override;
    int32_t GetMaskLength(int32_t index) override;
    bool IsNetworkAvailable() override;
    bool IsLocalAddress(const std::string& address) override;
    std::string GetContactAddress(int type, const std::string& remote) override;
    std::string GetLocalAddressFor(const std::string& remote) override;
    std::string GetSipLocalAddress() override;
    std::string GetTransportLocalAddress(int type) override;

    // --- transports, protocol interfaces and transactions ---
    // Created on first request, holding SystemLock (a failed creation is tried again on
    // the next one).
    CTransport* GetTransport(int type) override;
    IMessageTransport* GetMessageTransport(int type) override;
    // Stops and destroys the transport of the type, if any.
    void StopTransport(int type);
    // Gui, Sip, File, Wan and HtmlGui only; the interface has its session lists and is not
    // started. Created holding SystemLock (see the lock order in C_Factory.h).
    CProtocolInterface* GetProtocolInterface(int type) override;
    void FreeProtocolInterface(int type);
    CTransaction* CreateTransaction(int32_t diagId, uint8_t protocol, CMessage* request,
                                    uint8_t direction) override;

protected:
    virtual std::unique_ptr<CNetworkInterface> CreateNetworkInterface();
    // The transport of a type: a CVevevaderVIDivTransport for SIP, nothing for the others.
    virtual std::unique_ptr<CTransport> CreateTransport(int type);
    // The interface of a type: the SIP interface for SIP; the others are not part of the
    // user agent.
    virtual std::unique_ptr<CProtocolInterface> CreateProtocolInterface(int type);
    // The binding of the transport of that type; nothing when there is no such transport
    // (it is never created for the question).
    virtual ITransportBinding* GetTransportBinding(int type);

private:
    // The service in the slot, read under ServicesLock; never creates it.
    CObject* PublishedService(const std::unique_ptr<CObject>& slot);

    CObject* MainWindow;
    // The logger once created: every thread logs, and only its creation takes a lock.
    std::atomic<CTxtLogger*> FLoggerView{nullptr};
    std::string FConfigFolder;
    std::string FStateFolder;
    std::string FProgramFolder;
};
