// The session vocabulary shared by every protocol's sessions and by their owners: session
// states with their default time-outs, outcomes, transaction states and directions, and
// the event handler signatures.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

class CObject;
class CSession;
class CSystemMessage;

// Session states; the value is what GetSessionInfo reports as "session_status".
enum TSessionStatus : uint8_t {
    SS_IDLE,
    SS_TERMINATED,
    SS_ERROR,
    SS_CLIENT_CONNECTING,
    SS_CLIENT_CONNECT_PROGRESS,
    SS_CLIENT_CONNECTED,
    SS_CLIENT_REJECTED,
    SS_CLIENT_DISCONNECTING,
    SS_SERVER_CONNECTING,
    SS_SERVER_AUTHENTICATING,
    SS_SERVER_AUTHENTICATED,
    SS_SERVER_AUTHENTICATION_FAILED,
    SS_SERVER_CONNECT_PROGRESS,
    SS_SERVER_CONNECTED,
    SS_SERVER_REJECTED,
    SS_SERVER_DISCONNECTING,
    SS_COUNT
};

// Outcome and reason codes passed to events and handlers.
enum TSessionOutcome : uint8_t {
    OUTCOME_UNKNOWN,
    OUTCOME_OK,
    OUTCOME_FAILED,
    OUTCOME_BUSY,
    OUTCOME_TIMEOUT,
    OUTCOME_REJECTED,
    OUTCOME_AUTHENTICATION_FAILED,
    OUTCOME_ERROR
};

// Transaction states.
enum TTransactionStatus : uint8_t {
    TS_CALLING,
    TS_TRYING,
    TS_PROCEDING,
    TS_COMPLETED,
    TS_CONFIRMED,
    TS_TERMINATED,
    TS_FAILED
};

// Who sent the request a transaction carries.
enum TTransactionDirection : uint8_t { TR_CLIENT = 0, TR_SERVER = 1 };

// "idle" ... "server_disconnecting"; "unknown" outside the table.
std::string SessionStatusText(uint8_t status);
// Milliseconds; -1 when the state has no time-out.
int32_t DefaultStatusTimeout(uint8_t status);
std::string OutcomeText(uint8_t outcome);
// "calling" ... "failed"; "unknown" outside the table.
std::string TransactionStatusText(uint8_t status);

// OnClientProgress, OnServerConnection, OnClientRejected: (session, code, parameters).
using TSessionParamsHandler = std::function<void(CSession*, int32_t, CSystemMessage*)>;
// OnClientConnected, OnDisconnected: (session, code, object or none).
using TSessionObjectHandler = std::function<void(CSession*, int32_t, CObject*)>;
// What travels with a media packet between a call session and its terminal controller:
// the packet's length, its media kind (1 audio, 2 video, 6 image) and data tag (0 RTP
// data). The bytes themselves are passed beside it, so no packet is copied to the heap.
struct TMediaDescriptor {
    uint32_t Length = 0;
    uint8_t Kind = 0;
    uint8_t Tag = 0;
};
// OnData: (session, packet bytes, descriptor).
using TSessionDataHandler = std::function<void(CSession*, const uint8_t*, const TMediaDescriptor&)>;
// OnCommand: (session, parameters).
using TSessionCommandHandler = std::function<void(CSession*, CSystemMessage*)>;
