/*
 * Turns session states, outcomes and transaction states into text through fixed tables indexed by
 * the enum values, so each table's order must follow its enum's. A value past a table's end gives
 * "unknown", or a time-out of -1.
 */
#include "session_types.h"

#include <array>
#include <string_view>

namespace {

struct TStatusRecord {
    std::string_view Text;
    int32_t Timeout;
};

// One row per state in enum order: its text and its default time-out in milliseconds, where -1
// means no time-out; for example, the client connecting states allow 300000 ms, five minutes.
constexpr std::array<TStatusRecord, SS_COUNT> kStatuses = {{
    {"idle", 10000},
    {"terminated", -1},
    {"error", 1000},
    {"client_connecting", 300000},
    {"client_connect_progress", 300000},
    {"client_connected", -1},
    {"client_rejected", 5000},
    {"client_disconnecting", 10000},
    {"server_connecting", 5000},
    {"server_authenticating", 5000},
    {"server_authenticated", 5000},
    {"server_authentication_failed", 5000},
    {"server_connect_progress ", -1},
    {"server_connected", -1},
    {"server_rejected", 5000},
    {"server_disconnecting", 10000},
}};

constexpr std::array<std::string_view, 8> kOutcomes = {
    "unknown", "ok", "failed", "busy", "timeout", "rejected", "authentication failed", "error"};

constexpr std::array<std::string_view, 7> kTransactionStates = {
    "calling", "trying", "proceding", "completed", "confirmed", "terminated", "failed"};

}  // namespace

std::string SessionStatusText(uint8_t status) {
    return status < kStatuses.size() ? std::string(kStatuses[status].Text) : "unknown";
}

int32_t DefaultStatusTimeout(uint8_t status) {
    return status < kStatuses.size() ? kStatuses[status].Timeout : -1;
}

std::string OutcomeText(uint8_t outcome) {
    return outcome < kOutcomes.size() ? std::string(kOutcomes[outcome]) : "unknown";
}

std::string TransactionStatusText(uint8_t status) {
    return status < kTransactionStates.size() ? std::string(kTransactionStates[status]) : "unknown";
}
