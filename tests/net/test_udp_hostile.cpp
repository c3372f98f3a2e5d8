// A receive thread under fire: 10000 datagrams of random sizes and contents from two
// threads to one socket. Each datagram must come out whole, or, when it does not fit the
// receive buffer, be reported; nothing may come out cut short, corrupted or twice. Each
// sender waits for the fate of its datagram before sending the next, so that no datagram
// is lost to a full kernel buffer and every one can be accounted for.
#include <netinet/in.h>

#include <array>
#include <cerrno>
#include <random>

#include "C_UDPSocket.h"
#include "NetTestSupport.h"

namespace {

constexpr int kSenders = 2;
constexpr int kPerSender = 5000;

// The datagram a sender has in flight.
struct TInFlight {
    uint16_t Port = 0;
    std::vector<uint8_t> Data;
    bool Pending = false;
};

class TLedger {
public:
    void Expect(int sender, std::vector<uint8_t> data) {
        std::lock_guard guard(FLock);
        FFlight[sender].Data = std::move(data);
        FFlight[sender].Pending = true;
    }
    void SetPort(int sender, uint16_t port) { FFlight[sender].Port = port; }
    void Delivered(uint16_t port, const uint8_t* data, int32_t length) {
        std::lock_guard guard(FLock);
        TInFlight* flight = Find(port);
        if (!flight || !flight->Pending) {
            ++Unexpected;
        } else if (flight->Data.size() > static_cast<std::size_t>(CRxThread::kBufferSize) ||
                   flight->Data != std::vector<uint8_t>(data, data + length)) {
            ++Corrupted;
        } else {
            ++WholeCount;
        }
        Settle(flight);
    }
    void Reported(uint16_t port, int32_t error) {
        std::lock_guard guard(FLock);
        TInFlight* flight = Find(port);
        if (!flight || !flight->Pending || error != EMSGSIZE ||
            flight->Data.size() <= static_cast<std::size_t>(CRxThread::kBufferSize)) {
            ++Unexpected;
        } else {
            ++ReportedCount;
        }
        Settle(flight);
    }
    bool WaitSettled(int sender) {
        std::unique_lock guard(FLock);
        return FChanged.wait_for(guard, std::chrono::seconds(10),
                                 [&] { return !FFlight[sender].Pending; });
    }

    int WholeCount = 0;
    int ReportedCount = 0;
    int Corrupted = 0;
    int Unexpected = 0;

private:
    TInFlight* Find(uint16_t port) {
        for (TInFlight& flight : FFlight)
            if (flight.Port == port) return &flight;
        return nullptr;
    }
    void Settle(TInFlight* flight) {
        if (flight) flight->Pending = false;
        FChanged.notify_all();
    }

    std::mutex FLock;
    std::condition_variable FChanged;
    std::array<TInFlight, kSenders> FFlight;
};

}  // namespace

TEST(UDPSocketHostileTest, EveryDatagramIsDeliveredWholeOrReported) {
    TLedger ledger;
    CUDPSocket target(1, {});
    target.SetDatagramHandler([&](int32_t, const std::string&, int32_t length, const uint8_t* data,
                                  uint16_t port) { ledger.Delivered(port, data, length); });
    target.SetErrorHandler([&](int32_t, const std::string&, int32_t error, uint16_t port) {
        ledger.Reported(port, error);
    });
    ASSERT_TRUE(target.SetBinding("127.0.0.1", 0));
    ASSERT_TRUE(target.Start());

    std::array<std::unique_ptr<CUDPSocket>, kSenders> senders;
    for (int s = 0; s < kSenders; ++s) {
        senders[s] = std::make_unique<CUDPSocket>(10 + s, TRxLock());
        ASSERT_TRUE(senders[s]->SetBinding("127.0.0.1", 0));
        ledger.SetPort(s, senders[s]->GetLocalPort());
    }
    std::array<int, kSenders> oversize{};
    std::array<int, kSenders> failures{};
    {
        std::array<std::jthread, kSenders> threads;
        for (int s = 0; s < kSenders; ++s) {
            threads[s] = std::jthread([&, s] {
                std::mt19937 random(1234u + static_cast<unsigned>(s));
                std::uniform_int_distribution<int> sizes(0, 40000);
                std::uniform_int_distribution<int> bytes(0, 255);
                for (int i = 0; i < kPerSender; ++i) {
                    // Now and then one on either side of the buffer's edge.
                    int size = sizes(random);
                    if (i % 97 == 0) size = CRxThread::kBufferSize + (i % 2);
                    if (i % 101 == 0) size = CUDPSocket::kMaxDatagramSize;
                    std::vector<uint8_t> data(static_cast<std::size_t>(size));
                    for (uint8_t& byte : data)
                        byte = static_cast<uint8_t>(bytes(random));
                    if (size > CRxThread::kBufferSize) ++oversize[s];
                    ledger.Expect(s, data);
                    int32_t code = 0;
                    if (senders[s]->SendTo("127.0.0.1", target.GetLocalPort(), code, size,
                                           data.data()) != size ||
                        !ledger.WaitSettled(s)) {
                        ++failures[s];
                        return;
                    }
                }
            });
        }
    }
    target.Stop();
    EXPECT_EQ(failures[0] + failures[1], 0);
    EXPECT_EQ(ledger.Corrupted, 0);
    EXPECT_EQ(ledger.Unexpected, 0);
    EXPECT_EQ(ledger.ReportedCount, oversize[0] + oversize[1]);
    EXPECT_EQ(ledger.WholeCount + ledger.ReportedCount, kSenders * kPerSender);
}
