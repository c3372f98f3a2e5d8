// The SIP transaction timer values in one table. Every value counts ticks of the
// transaction clock (TickMs each), so a transaction's time-outs and retransmission
// intervals read off here and nowhere else.
#pragma once

#include <cstdint>

struct TSipTimerTable {
    int32_t TickMs;            // one tick of the transaction clock
    int32_t T1;                // first retransmission interval
    int32_t T2;                // cap of the doubling retransmission interval
    int32_t TimerB;            // INVITE client: no final response
    int32_t TimerD;            // INVITE client: absorb response retransmissions
    int32_t TimerEProceeding;  // non-INVITE client: retransmission after the first 1xx
    int32_t TimerF;            // non-INVITE client: no final response
    int32_t TimerH;            // INVITE server: no ACK to the final response
    int32_t TimerI;            // INVITE server: absorb ACK retransmissions
    int32_t TimerJ;            // non-INVITE server: absorb request retransmissions
    int32_t TimerK;            // non-INVITE client: absorb response retransmissions
    int32_t TimerPInvite;      // INVITE, proceeding: no final response
    int32_t TimerPNonInvite;   // non-INVITE server, proceeding: no final response
};

inline constexpr TSipTimerTable kSipTimers{
    .TickMs = 200,
    .T1 = 1,
    .T2 = 20,
    .TimerB = 128,
    .TimerD = 25,
    .TimerEProceeding = 10,
    .TimerF = 128,
    .TimerH = 128,
    .TimerI = 1,
    .TimerJ = 21,
    .TimerK = 25,
    .TimerPInvite = 1200,
    .TimerPNonInvite = 50,
};
