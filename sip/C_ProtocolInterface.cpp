/*
 * Keeps a list of owned session slots for each session type and routes decoded protocol messages
 * into them under one lock. That lock is the factory's system lock, or the interface's own lock
 * when there is no factory. ReceiveProtocolMessage decodes a message, offers it to existing
 * sessions of its type, and lets the subclass process it. If no session took it, it creates a
 * session in a free or newly grown slot and reports that session to the owner. A clock listener is
 * attached by InitSessionLists and enabled by Start; on each tick it frees terminated sessions and
 * at intervals trims empty trailing slots.
 */
#include "C_ProtocolInterface.h"

#include "C_Clock.h"
#include "C_Factory.h"
#include "Definitions.h"

namespace {

std::string TypeText(uint8_t type) {
    return SessionTypeText(static_cast<TSessionType>(type));
}

}  // namespace

// Lock starts at the interface's own lock and is switched to the factory's system lock when a
// factory exists.
CProtocolInterface::CProtocolInterface(int32_t id) : CClocked(id, false), Lock(&FOwnLock) {
    if (CFactory* factory = Factory()) Lock = &factory->GetSystemLock();
}

CProtocolInterface::~CProtocolInterface() {
    // Detaches from the clock before emptying the lists, so no tick walks them during destruction.
    if (FClock) FClock->RemoveClockListener(this);
    std::lock_guard guard(*Lock);
    // Clearing a list destroys every session it still holds.
    for (auto& list : Sessions)
        list.clear();
}

// Returns tenths of a millisecond, as microseconds divided by 100: 2.35 ms is 2350 µs, which gives
// 23.
int64_t CProtocolInterface::ElapsedTenths(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                                 start)
               .count() /
           100;
}

int32_t CProtocolInterface::GetSessionListIncrement(uint8_t type) {
    // Call lists start with two slots and grow by two; every other type returns 0, which gives its
    // list no slots and stops GetSession from growing it.
    return type == static_cast<uint8_t>(TSessionType::Call) ? 2 : 0;
}

bool CProtocolInterface::InitSessionLists() {
    std::lock_guard guard(*Lock);
    for (uint8_t type = 0; type < kSessionTypeCount; ++type)
        Sessions[type].resize(static_cast<size_t>(std::max(0, GetSessionListIncrement(type))));
    CFactory* factory = Factory();
    CClock* clock = factory ? factory->GetClock(GetProtocol()) : nullptr;
    // FClock is set only when the listener was added, so Start, Stop and the destructor skip the
    // clock otherwise.
    if (clock && clock->AddClockListener(this, GetClockInterval())) {
        FClock = clock;
        SetClockID(clock->GetClockID());
    }
    // The first compaction comes after kCompactionMs worth of tick periods.
    CompactionCountdown = kCompactionMs;
    return true;
}

bool CProtocolInterface::Start() {
    const bool ok = CClocked::Start();
    if (FClock) FClock->EnableClockListener(this);
    if (GetVerbosity() > 0) Log(ID, ok ? "Start OK." : "Start failed: " + GetLastError());
    return ok;
}

bool CProtocolInterface::Stop() {
    // Ticks are disabled before the sessions are stopped, so ProcessClockEvent does not free
    // sessions while this loop walks the lists.
    if (FClock) FClock->DisableClockListener(this);
    const bool ok = CClocked::Stop();
    std::lock_guard guard(*Lock);
    for (auto& list : Sessions)
        for (size_t index = 0; index < list.size(); ++index) {
            // An exception from one session is logged with its index, and the loop goes on to stop
            // the remaining sessions.
            try {
                if (list[index]) list[index]->Stop();
            } catch (...) {
                Log(ID, "Exception on CProtocolInterface.Stop at session index: " +
                            std::to_string(index));
            }
        }
    Log(ID, ok ? "Stop OK." : "Stop failed: " + GetLastError());
    return ok;
}

bool CProtocolInterface::ProcessIncomingSession(CSession* session) {
    // The local copy is the handler that gets called, even if OnIncomingSession is reassigned
    // during the call; the result is true whether or not a handler is set.
    TIncomingSessionHandler handler = OnIncomingSession;
    if (handler) handler(session, 1);
    return true;
}

bool CProtocolInterface::ReceiveProtocolMessage(std::unique_ptr<CMessage> message) {
    try {
        if (!message) {
            SetLastError("message not set");
            return false;
        }
        if (!IsRunning()) {
            SetLastError(GetName() + " interface not running");
            return false;
        }
        if (GetVerbosity() > 3)
            Log(ID, "\"ReceiveProtocolMessage\" -> New message received at " + GetName());
        // Timings are in tenths of a millisecond and are only logged; decoding runs before the
        // lock is taken.
        const auto start = std::chrono::steady_clock::now();
        uint8_t type = static_cast<uint8_t>(TSessionType::Unknown);
        // Decoding also sets type, which chooses the session list the message is routed through.
        if (!DecodeProtocolMessage(*message, type)) {
            Log(ID, "\"ReceiveProtocolMessage\" decode message failed -> decode time: " +
                        std::to_string(ElapsedTenths(start)));
            return false;
        }
        const int64_t decodeTime = ElapsedTenths(start);
        // The lock is held from here to the end, across assigning, processing, session creation
        // and the owner's handler. The methods called below take it again, which needs a
        // re-entrant lock.
        std::lock_guard guard(*Lock);
        const auto assignStart = std::chrono::steady_clock::now();
        bool assigned = false;
        try {
            assigned = AssignProtocolMessage(message, type);
        } catch (...) {
            Log(ID, "Exception on AssignMessage");
        }
        // A message taken by an existing session ends the call here.
        if (assigned) return true;
        const int64_t assignTime = ElapsedTenths(assignStart);
        const auto processStart = std::chrono::steady_clock::now();
        // A processing failure is logged but still returns true, so the message counts as handled
        // and no session is created for it.
        if (!ProcessProtocolMessage(*message, type)) {
            Log(ID,
                "\"ReceiveProtocolMessage\" -> ProcessProtocolMessage failed: " + GetLastError());
            Log(ID, "Decode time: " + std::to_string(decodeTime) + " - assign time: " +
                        std::to_string(assignTime) + " -  process protocol msg time: " +
                        std::to_string(ElapsedTenths(processStart)));
            return true;
        }
        const int64_t processTime = ElapsedTenths(processStart);
        const auto sessionStart = std::chrono::steady_clock::now();
        CSession* session = nullptr;
        try {
            session = GetSession(type, message.get());
        } catch (...) {
            Log(ID, "Exception on GetSession");
        }
        const int64_t sessionTime = ElapsedTenths(sessionStart);
        // With no session, SessionRefused is called with the message and the call returns false.
        if (!session) {
            Log(ID, "\"ReceiveProtocolMessage->GetSession\" failed -> " + GetLastError());
            SessionRefused(*message);
            Log(ID, "Decode time: " + std::to_string(decodeTime) +
                        " - assign time: " + std::to_string(assignTime) +
                        " -  process protocol msg time: " + std::to_string(processTime) +
                        " - GetSession time: " + std::to_string(sessionTime));
            return false;
        }
        try {
            const auto incomingStart = std::chrono::steady_clock::now();
            const bool result = ProcessIncomingSession(session);
            if (GetVerbosity() > 2)
                Log(ID, "\r\nDecode time: " + std::to_string(decodeTime) +
                            "\r\nAssign time: " + std::to_string(assignTime) +
                            "\r\nProcess protocol msg time: " + std::to_string(processTime) +
                            "\r\nGetSession time: " + std::to_string(sessionTime) +
                            "\r\nIncomingSession time: " +
                            std::to_string(ElapsedTenths(incomingStart)));
            return result;
        } catch (...) {
            Log(ID, "Exception on \"ReceiveProtocolMessage->ProcessIncomingSession\"");
            return false;
        }
    } catch (...) {
        Log(ID, "Exception on \"ReceiveProtocolMessage\"");
        return false;
    }
}

bool CProtocolInterface::AssignProtocolMessage(std::unique_ptr<CMessage>& message, uint8_t type) {
    // Types at or above kSessionTypeCount are never assigned.
    if (type >= kSessionTypeCount) return false;
    // A message of no particular type is offered to every typed list in turn.
    if (type == static_cast<uint8_t>(TSessionType::Unknown)) {
        // Starts at Call and tries each type up to kSessionTypeCount; the first list with a
        // session that takes the message ends the search.
        for (uint8_t other = static_cast<uint8_t>(TSessionType::Call); other < kSessionTypeCount;
             ++other)
            if (AssignProtocolMessage(message, other)) return true;
        return false;
    }
    std::lock_guard guard(*Lock);
    auto& list = Sessions[type];
    // The message is passed by reference to its unique_ptr, so a session may take ownership of it;
    // the loop ends once the pointer is empty.
    for (size_t index = 0; index < list.size() && message; ++index) {
        CSession* session = list[index].get();
        if (!session) continue;
        try {
            if (session->SendSyncMessage(message)) {
                if (GetVerbosity() > 3)
                    Log(ID, "\"AssignProtocolMessage\" -> message assigned to session : " +
                                session->GetName() + " - type: " + TypeText(type));
                return true;
            }
        } catch (...) {
            // A session that throws is freed at once, and the search goes on with the next slot.
            FreeSession(type, index);
            Log(ID, "Exception on AssignProtocolMessage.SendSyncMessage at index # " +
                        std::to_string(index) + " - session type: " + TypeText(type));
        }
    }
    return false;
}

CSession* CProtocolInterface::GetSession(uint8_t type, CMessage* message) {
    if (type >= kSessionTypeCount) {
        SetLastError("invalid session type");
        return nullptr;
    }
    std::lock_guard guard(*Lock);
    auto& list = Sessions[type];
    if (GetVerbosity() > 2) Log(ID, "\"GetSession\" -> Getting session \"" + TypeText(type) + "\"");
    size_t index = 0;
    // Stops at the first empty slot, or at list.size() when every slot is occupied.
    while (index < list.size() && list[index])
        ++index;
    if (index == list.size()) {
        const int32_t increment = GetSessionListIncrement(type);
        if (increment <= 0) {
            // A list without an increment cannot grow.
            SetLastError("Exception on GetSession");
            return nullptr;
        }
        // Growth adds the increment: a full call list of 2 becomes 4, and the new session takes
        // index 2.
        list.resize(list.size() + static_cast<size_t>(increment));
        if (GetVerbosity() > 2)
            Log(ID, "\"GetSession\" type: " + TypeText(type) +
                        " -> Session array increased:  new length " + std::to_string(list.size()));
    }
    if (GetVerbosity() > 3)
        Log(ID, "\"GetSession\" -> Available session found at index " + std::to_string(index) +
                    " of " + std::to_string(list.size() - 1));
    std::unique_ptr<CSession> session = GetSessionInstance(type, message);
    if (!session) {
        SetLastError("\"GetSessionInstance\" failed -> " + GetLastError());
        return nullptr;
    }
    try {
        CSession* created = session.get();
        // The slot owns the session before InitSession runs, so a failed or throwing
        // initialisation is undone through FreeSession like any other free.
        list[index] = std::move(session);
        if (CFactory* factory = Factory()) factory->AttachLogger(created);
        if (!created->InitSession(message)) {
            SetLastError("Init Session failed -> " + created->GetLastError());
            FreeSession(type, index);
            return nullptr;
        }
        return created;
    } catch (...) {
        FreeSession(type, index);
        SetLastError("Exception on InitSession");
        return nullptr;
    }
}

void CProtocolInterface::FreeSession(uint8_t type, size_t index) {
    std::lock_guard guard(*Lock);
    auto& list = Sessions[type];
    // An index out of range or an already empty slot is ignored, so freeing twice does nothing.
    if (index >= list.size() || !list[index]) return;
    // Out of the slot first, so that nothing reached from the owner's hook or the
    // session's destruction finds it there half-destroyed.
    std::unique_ptr<CSession> session = std::move(list[index]);
    // SessionFreeing sees the session while it still exists; the reset then destroys it.
    SessionFreeing(session.get());
    session.reset();
}

bool CProtocolInterface::OwnerCallIdExists(int32_t callId) {
    try {
        std::lock_guard guard(*Lock);
        // Only call sessions are searched.
        for (auto& session : Sessions[static_cast<uint8_t>(TSessionType::Call)])
            if (session && session->GetOwner().OwnerCallId == callId) return true;
        return false;
    } catch (...) {
        Log(ID, "Exception on OwnerCallIdExists");
        return false;
    }
}

bool CProtocolInterface::ProcessClockEvent(int32_t, int32_t period) {
    int step = 0;
    try {
        std::lock_guard guard(*Lock);
        for (uint8_t type = 0; type < kSessionTypeCount; ++type) {
            // step records the phase reached for the exception log: 0 before any list, 1 while
            // freeing terminated sessions, 2 while compacting.
            step = 1;
            auto& list = Sessions[type];
            for (size_t index = 0; index < list.size(); ++index) {
                if (!list[index]) continue;
                bool ended = false;
                try {
                    ended = list[index]->IsTerminated();
                } catch (...) {
                    // A session whose termination check throws is freed as if it had terminated.
                    FreeSession(type, index);
                    Log(ID, "Exception calling \"session.IsTerminated\" at index: #" +
                                std::to_string(index));
                    continue;
                }
                if (!ended) continue;
                try {
                    FreeSession(type, index);
                } catch (...) {
                    Log(ID, "Exception on session destroy - type: " + TypeText(type) +
                                " at index: #" + std::to_string(index));
                }
            }
        }
        step = 2;
        // The countdown loses one tick period on each call. At or below zero it is reset and the
        // lists are compacted, so compaction runs about once every kCompactionMs.
        CompactionCountdown -= period;
        if (CompactionCountdown <= 0) {
            CompactionCountdown = kCompactionMs;
            for (uint8_t type = 0; type < kSessionTypeCount; ++type) {
                auto& list = Sessions[type];
                const size_t keep = static_cast<size_t>(std::max(0, GetSessionListIncrement(type)));
                const size_t before = list.size();
                // Only empty slots at the end are dropped, and never below the starting size, so
                // indexes of held sessions stay valid; empty slots in the middle remain.
                while (list.size() > keep && !list.back())
                    list.pop_back();
                if (list.size() != before && GetVerbosity() > 2)
                    Log(ID, std::to_string(before - list.size()) + " \"" + TypeText(type) +
                                "\" removed -> sessions left: " + std::to_string(list.size()));
            }
        }
        return true;
    } catch (...) {
        Log(ID, "Exception on \"ProcessClockEvent\" error code: " + std::to_string(step));
        return false;
    }
}

int32_t CProtocolInterface::GetSessionListLength(uint8_t type) {
    std::lock_guard guard(*Lock);
    // The length counts empty slots too, while GetSessionCount counts only held sessions.
    return type < kSessionTypeCount ? static_cast<int32_t>(Sessions[type].size()) : 0;
}

CSession* CProtocolInterface::GetSessionAt(uint8_t type, int32_t index) {
    std::lock_guard guard(*Lock);
    if (type >= kSessionTypeCount || index < 0 ||
        static_cast<size_t>(index) >= Sessions[type].size())
        return nullptr;
    // The list keeps ownership of the returned pointer, so FreeSession or a tick can destroy the
    // session once the lock is released.
    return Sessions[type][static_cast<size_t>(index)].get();
}

int32_t CProtocolInterface::GetSessionCount(uint8_t type) {
    std::lock_guard guard(*Lock);
    int32_t count = 0;
    if (type < kSessionTypeCount)
        for (auto& session : Sessions[type])
            if (session) ++count;
    return count;
}
