// UDP sockets over real loopback sockets: binding and its failure text, delivery of whole
// datagrams and the report of longer ones, send errors, the timing warnings, the receive
// lock and its hand-over, and a Stop that never waits for a receive or for the owner's
// lock. The registry's slots are tested with the registry.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <memory>
#include <optional>

#include "C_CriticalSection.h"
#include "C_UDPSocket.h"
#include "DateTime.h"
#include "NetTestSupport.h"
#include "T_FileDescriptor.h"

namespace {

// What a socket handed to its owner.
struct TReceived {
    // True when the entry came from the error handler; Error then holds the code, and Data stays
    // empty.
    bool IsError = false;
    int32_t Error = 0;
    std::string Address;
    uint16_t Port = 0;
    std::vector<uint8_t> Data;
};

// Collects what the socket hands to its handlers, which run on the receive thread, while the test
// thread reads and waits under the same mutex.
class TInbox {
public:
    void Datagram(const std::string& address, int32_t length, const uint8_t* data, uint16_t port) {
        // Copies the length bytes starting at data, so with a length of 0 the entry holds an empty
        // vector.
        Add({false, 0, address, port, std::vector<uint8_t>(data, data + length)});
    }
    void Error(const std::string& address, int32_t error, uint16_t port) {
        Add({true, error, address, port, {}});
    }
    // Waits for the n-th item (counting from 1); false after 10 seconds without.
    bool WaitFor(std::size_t count) {
        std::unique_lock guard(FLock);
        // The predicate is checked before any wait and after each wake-up, so an item added before
        // the call still counts. The result is the predicate's value when the wait ends, which is
        // false only after the 10 seconds pass with too few items.
        return FChanged.wait_for(guard, std::chrono::seconds(10),
                                 [&] { return FItems.size() >= count; });
    }
    std::vector<TReceived> Items() {
        std::lock_guard guard(FLock);
        // Returns a copy taken under the lock, so the caller can read it while the receive thread
        // keeps adding.
        return FItems;
    }

private:
    void Add(TReceived item) {
        std::lock_guard guard(FLock);
        FItems.push_back(std::move(item));
        // Wakes every waiting WaitFor; each one checks its own count again.
        FChanged.notify_all();
    }
    std::mutex FLock;
    std::condition_variable FChanged;
    std::vector<TReceived> FItems;
};

// A plain sending socket on 127.0.0.1.
class TSender {
public:
    // Binds to loopback with port 0 so the kernel picks a free port, then reads that port back
    // with getsockname; the tests compare it with the source port the socket reports.
    TSender() : FFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(FFd.Get(), reinterpret_cast<sockaddr*>(&local), sizeof local);
        socklen_t length = sizeof local;
        ::getsockname(FFd.Get(), reinterpret_cast<sockaddr*>(&local), &length);
        // sin_port is in network byte order, so it is converted before it is stored.
        FPort = ntohs(local.sin_port);
    }
    uint16_t Port() const { return FPort; }
    bool Send(uint16_t port, const std::vector<uint8_t>& data) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // True only when the whole datagram was accepted, since a UDP send is not split.
        return ::sendto(FFd.Get(), data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to),
                        sizeof to) == static_cast<ssize_t>(data.size());
    }

private:
    TFileDescriptor FFd;
    uint16_t FPort = 0;
};

// Each byte depends on the seed, its position and its position divided by 256, so a cut or shifted
// copy fails the comparison. Example with seed 1: byte 0 is 1, byte 1 is 8, and byte 256 is (1 +
// 1792 + 1) mod 256 = 2.
std::vector<uint8_t> Pattern(std::size_t size, uint8_t seed) {
    std::vector<uint8_t> data(size);
    for (std::size_t i = 0; i < size; ++i)
        data[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
    return data;
}

class UDPSocketTest : public ::testing::Test {
protected:
    // A socket bound to 127.0.0.1 on a port of the kernel's choosing, delivering to Inbox.
    std::unique_ptr<CUDPSocket> MakeSocket(int32_t id = 3, const TRxLock& lock = {}) {
        // The observer is added before SetBinding so that the binding's log lines reach Log.
        auto socket = std::make_unique<CUDPSocket>(id, lock);
        socket->AddObserver(&Log);
        socket->SetDatagramHandler(
            [this](int32_t, const std::string& address, int32_t length, const uint8_t* data,
                   uint16_t port) { Inbox.Datagram(address, length, data, port); });
        socket->SetErrorHandler([this](int32_t, const std::string& address, int32_t error,
                                       uint16_t port) { Inbox.Error(address, error, port); });
        // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions
        // that return void.
        EXPECT_TRUE(socket->SetBinding("127.0.0.1", 0)) << socket->GetLastError();
        return socket;
    }

    TLogCollector Log;
    TInbox Inbox;
    TSender Sender;
};

}  // namespace

TEST_F(UDPSocketTest, BindingABusyPortFailsWithoutAThread) {
    auto first = MakeSocket(1);
    const uint16_t port = first->GetLocalPort();
    // The log line shows the port that was asked for (0), not the one the kernel gave.
    EXPECT_TRUE(Log.Has("\"SetBinding\" -> Bind udp socket to address 127.0.0.1:0 OK"));
    EXPECT_NE(first->GetRxThreadID(), 0);
    EXPECT_EQ(first->GetName(), "UDP SCK #1");
    // 65507 is 65535 minus the 8-byte UDP header and the 20-byte IPv4 header.
    EXPECT_EQ(first->GetMaxMessageSize(), 65507);

    CUDPSocket second(2, {});
    second.AddObserver(&Log);
    const std::string endpoint = "127.0.0.1:" + std::to_string(port);
    // The port is already held by first, so this bind fails, and no receive thread is started.
    EXPECT_FALSE(second.SetBinding("127.0.0.1", port));
    EXPECT_FALSE(second.IsActive());
    EXPECT_EQ(second.GetRxThreadID(), 0);
    // Built the way the socket builds it, with the errno number as digits.
    const std::string bindError =
        "\"Init\" -> bind of " + endpoint + " failed! winsock error: " + std::to_string(EADDRINUSE);
    EXPECT_EQ(second.GetLastError(), bindError);
    EXPECT_TRUE(Log.Has(bindError));
    EXPECT_TRUE(Log.Has("\"SetBinding\" -> an error occurred while binding udp socket to address " +
                        endpoint + "!"));
    // After a failed bind, both Start and Stop refuse, and the last error is then Stop's.
    EXPECT_FALSE(second.Start());
    EXPECT_FALSE(second.Stop());
    EXPECT_EQ(second.GetLastError(), "SocketActivated false");
}

TEST_F(UDPSocketTest, DatagramsThatFitAreDeliveredWholeLongerOnesAreReported) {
    auto socket = MakeSocket();
    ASSERT_TRUE(socket->Start());
    const struct {
        std::size_t Size;
        bool Delivered;
    } cases[] = {{0, true},      {1, true},      {32767, true}, {32768, true},
                 {32769, false}, {65507, false}, {100, true}};
    std::size_t expected = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Size);
        // The seed comes from the size, so each case carries different bytes.
        const std::vector<uint8_t> data = Pattern(c.Size, static_cast<uint8_t>(c.Size));
        ASSERT_TRUE(Sender.Send(socket->GetLocalPort(), data));
        // Each case waits for its own item, so the last item always belongs to the current case.
        ASSERT_TRUE(Inbox.WaitFor(++expected));
        const TReceived got = Inbox.Items().back();
        EXPECT_EQ(got.Address, "127.0.0.1");
        EXPECT_EQ(got.Port, Sender.Port());
        EXPECT_EQ(got.IsError, !c.Delivered);
        if (c.Delivered) {
            EXPECT_EQ(got.Data, data);
        } else {
            EXPECT_EQ(got.Error, EMSGSIZE);
            // A report carries no bytes of the datagram.
            EXPECT_TRUE(got.Data.empty());
        }
    }
}

TEST_F(UDPSocketTest, SendToReportsEachFailure) {
    auto receiver = MakeSocket(1);
    ASSERT_TRUE(receiver->Start());
    auto socket = MakeSocket(2);
    // Never bound, so SendTo has no socket to send from.
    CUDPSocket unbound(4, {});
    const std::vector<uint8_t> small = Pattern(20, 1);
    // One byte over GetMaxMessageSize.
    const std::vector<uint8_t> huge = Pattern(65508, 2);
    const struct {
        const char* Name;
        CUDPSocket* Socket;
        std::string Destination;
        const std::vector<uint8_t>* Data;
        int32_t Sent;
        int32_t Code;
        std::string Error;
    } cases[] = {
        {"empty destination", socket.get(), "", &small, 0, EDESTADDRREQ,
         "Invalid destination IPaddress."},
        {"not bound", &unbound, "127.0.0.1", &small, 0, EBADF, "Socket not actived."},
        {"not an address", socket.get(), "pbx.example", &small, 0, EINVAL,
         "socket error code: " + std::to_string(EINVAL)},
        {"too long", socket.get(), "127.0.0.1", &huge, 0, EMSGSIZE,
         "socket error code: " + std::to_string(EMSGSIZE)},
        {"sent", socket.get(), "127.0.0.1", &small, 20, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // Starts at -1 so that each case shows the code was written, 0 on success included.
        int32_t code = -1;
        // Clears the previous case's error, so the last case can expect an empty one.
        c.Socket->TakeLastError();
        EXPECT_EQ(c.Socket->SendTo(c.Destination, receiver->GetLocalPort(), code,
                                   static_cast<int32_t>(c.Data->size()), c.Data->data()),
                  c.Sent);
        EXPECT_EQ(code, c.Code);
        EXPECT_EQ(c.Socket->GetLastError(), c.Error);
    }
    // Only the "sent" case reaches the receiver, so item 0 is its datagram, coming from socket's
    // port.
    ASSERT_TRUE(Inbox.WaitFor(1));
    EXPECT_EQ(Inbox.Items()[0].Data, small);
    EXPECT_EQ(Inbox.Items()[0].Port, socket->GetLocalPort());
}

TEST_F(UDPSocketTest, StopReleasesABlockedReceiveWithoutAnError) {
    auto socket = MakeSocket(3);
    ASSERT_TRUE(socket->Start());
    const uint16_t port = socket->GetLocalPort();
    // Waiting until the thread sits in recvmsg makes Stop release a receive that is already
    // blocked, not one that has not begun.
    ASSERT_TRUE(WaitUntilBlockedIn(socket->GetRxThreadID(), SYS_recvmsg));

    EXPECT_TRUE(socket->Stop());
    EXPECT_FALSE(socket->IsActive());
    EXPECT_FALSE(socket->IsRxThreadRunning());
    EXPECT_EQ(socket->GetRxThreadID(), 0);
    EXPECT_TRUE(Log.Has("\"Stop\" -> udp socket #3 rx successfully terminated!"));
    // The released receive reaches neither handler.
    EXPECT_TRUE(Inbox.Items().empty());
    EXPECT_FALSE(socket->Stop());
    EXPECT_EQ(socket->GetLastError(), "SocketActivated false");

    // The port is free again at once.
    CUDPSocket again(4, {});
    // Binding the same port right after Stop shows that Stop closed the socket and did not just
    // end the thread.
    EXPECT_TRUE(again.SetBinding("127.0.0.1", port)) << again.GetLastError();
    socket.reset();
    // The destruction line also names the port that was asked for (0).
    EXPECT_TRUE(Log.Has("\"Free\" -> udp socket (127.0.0.1:0) successfully destroyed!"));
}

TEST_F(UDPSocketTest, StopOfASuspendedSocketEndsItsThread) {
    auto socket = MakeSocket(5);
    // Stop also works on a socket that was bound but never started.
    EXPECT_TRUE(socket->Stop());
    EXPECT_FALSE(socket->IsRxThreadRunning());
}

// The one who stops a socket may hold the very lock its thread is waiting for (a call
// ending under its media lock while media arrives): Stop must not wait for the thread.
TEST_F(UDPSocketTest, StopDoesNotWaitForAThreadBlockedOnTheOwnersLock) {
    std::recursive_mutex plain;
    CCriticalSection counting(7, nullptr);
    const struct {
        const char* Name;
        TRxLock Lock;
        std::function<void()> Take;
        std::function<void()> Give;
    } cases[] = {
        {"plain", &plain, [&] { plain.lock(); }, [&] { plain.unlock(); }},
        {"counting", &counting, [&] { counting.Acquire(); }, [&] { counting.Release(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // The lock is given at construction, so the thread takes it from the first datagram on.
        auto socket = MakeSocket(6, c.Lock);
        ASSERT_TRUE(socket->Start());
        ASSERT_TRUE(WaitUntilBlockedIn(socket->GetRxThreadID(), SYS_recvmsg));
        // The lock is taken only after the thread is in recvmsg. The datagram then wakes the
        // thread, and it blocks on this lock, shown by SYS_futex.
        c.Take();
        ASSERT_TRUE(Sender.Send(socket->GetLocalPort(), Pattern(10, 3)));
        ASSERT_TRUE(WaitUntilBlockedIn(socket->GetRxThreadID(), SYS_futex));
        // Stop returns while the test still holds the lock; a Stop that joined the thread would
        // hang here.
        EXPECT_TRUE(socket->Stop());
        EXPECT_FALSE(socket->IsActive());
        // Once the lock is free, the thread gets it, finds the socket stopped and never calls the
        // handler, so the inbox stays empty.
        c.Give();
        socket.reset();  // joins the thread, which never called the owner
        EXPECT_TRUE(Inbox.Items().empty());
    }
}

TEST_F(UDPSocketTest, SlowHandlingIsLoggedOncePerDatagram) {
    // A manual clock makes the time the handler takes exactly HandlerMs, independent of
    // scheduling.
    TManualTimeSource time;
    SetTimeSource(&time);
    std::recursive_mutex lock;
    const struct {
        uint32_t HandlerMs;
        bool WithLock;
        int HandlerWarnings;
        int LockedWarnings;
    } cases[] = {{300, false, 2, 0}, {250, false, 0, 0}, {251, true, 2, 2}, {250, true, 0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.HandlerMs) + (c.WithLock ? " locked" : ""));
        // A fresh log and inbox for each case, so counts do not carry over.
        TLogCollector log;
        TInbox inbox;
        CUDPSocket socket(8, c.WithLock ? TRxLock(&lock) : TRxLock());
        socket.AddObserver(&log);
        socket.SetDatagramHandler([&](int32_t, const std::string& address, int32_t length,
                                      const uint8_t* data, uint16_t port) {
            // The clock moves inside the handler, so the measured span covers the handler's call.
            time.Advance(c.HandlerMs);  // the handler "takes" this long
            inbox.Datagram(address, length, data, port);
        });
        ASSERT_TRUE(socket.SetBinding("127.0.0.1", 0));
        ASSERT_TRUE(socket.Start());
        ASSERT_TRUE(Sender.Send(socket.GetLocalPort(), Pattern(5, 1)));
        ASSERT_TRUE(Sender.Send(socket.GetLocalPort(), Pattern(5, 2)));
        ASSERT_TRUE(inbox.WaitFor(2));
        // Stopped before counting, so no more lines can arrive.
        socket.Stop();
        const std::string source = "127.0.0.1:" + std::to_string(Sender.Port());
        const std::string ms = std::to_string(c.HandlerMs);
        EXPECT_EQ(
            log.Count("Warning!! ###" + source + " udp processing time too long: " + ms + " msec."),
            c.HandlerWarnings);
        EXPECT_EQ(
            log.Count("Warning! " + source + " udp processing time too long: " + ms + " msec."),
            c.LockedWarnings);
    }
    // Restores the default time source for later tests.
    SetTimeSource(nullptr);
}

TEST_F(UDPSocketTest, APendingLockIsTakenOverAtTheNextDatagram) {
    std::recursive_mutex lock;
    std::vector<bool> held;
    // Starts with an empty lock, so the first datagram is handled without one.
    auto socket = std::make_unique<CUDPSocket>(9, TRxLock());
    socket->AddObserver(&Log);
    socket->SetDatagramHandler([&](int32_t, const std::string& address, int32_t length,
                                   const uint8_t* data, uint16_t port) {
        // Another thread cannot take the lock while the receive thread holds it.
        const bool free = std::async(std::launch::async, [&] {
                              if (!lock.try_lock()) return false;
                              lock.unlock();
                              return true;
                          }).get();
        // Records, per datagram, whether the receive thread held the lock during the handler's
        // call.
        held.push_back(!free);
        Inbox.Datagram(address, length, data, port);
    });
    ASSERT_TRUE(socket->SetBinding("127.0.0.1", 0));
    ASSERT_TRUE(socket->Start());
    ASSERT_TRUE(Sender.Send(socket->GetLocalPort(), Pattern(3, 1)));
    ASSERT_TRUE(Inbox.WaitFor(1));

    // Set while the thread waits in its receive; it is held from the next datagram on.
    socket->SetRxLock(&lock);
    EXPECT_TRUE(Log.Has("Set rx lock ok"));
    ASSERT_TRUE(Sender.Send(socket->GetLocalPort(), Pattern(3, 2)));
    ASSERT_TRUE(Inbox.WaitFor(2));

    // An empty lock is not handed over: the thread keeps the one it has.
    socket->SetRxLock(nullptr);
    EXPECT_TRUE(Log.Has("Set rx lock -> nil"));
    ASSERT_TRUE(Sender.Send(socket->GetLocalPort(), Pattern(3, 3)));
    ASSERT_TRUE(Inbox.WaitFor(3));
    socket->Stop();
    // The first datagram ran without a lock; the second and third ran under it, since the nullptr
    // was not taken over.
    EXPECT_EQ(held, (std::vector<bool>{false, true, true}));
}

TEST_F(UDPSocketTest, AHandlerMayReplaceItselfAndFailuresAreContained) {
    auto socket = MakeSocket(10);
    int firstCalls = 0;
    // Replaces itself from inside its own call, then throws; the socket must catch the throw and
    // use the new handler for the next datagram.
    socket->SetDatagramHandler([&](int32_t, const std::string&, int32_t, const uint8_t*, uint16_t) {
        ++firstCalls;
        socket->SetDatagramHandler(
            [&](int32_t, const std::string& address, int32_t length, const uint8_t* data,
                uint16_t port) { Inbox.Datagram(address, length, data, port); });
        throw std::runtime_error("owner failure");
    });
    ASSERT_TRUE(socket->Start());
    ASSERT_TRUE(Sender.Send(socket->GetLocalPort(), Pattern(4, 1)));
    ASSERT_TRUE(Sender.Send(socket->GetLocalPort(), Pattern(4, 2)));
    // The first handler adds nothing, so item 0 is the second datagram, delivered by the new
    // handler.
    ASSERT_TRUE(Inbox.WaitFor(1));
    socket->Stop();
    EXPECT_EQ(firstCalls, 1);
    EXPECT_EQ(Inbox.Items()[0].Data, Pattern(4, 2));
    EXPECT_TRUE(
        Log.Has("Exception on packet received from 127.0.0.1:" + std::to_string(Sender.Port())));
}

TEST_F(UDPSocketTest, BufferSizesAreAppliedAndLogged) {
    auto socket = MakeSocket(11);
    // Logs one TX line and one RX line. ResetBufferSize adds one more RX line; the TX count is not
    // checked after it.
    socket->SetBufferSize(1024);
    // Linux doubles the value asked for and has a floor; only the log shows what it took.
    EXPECT_EQ(Log.CountPrefix("TX Buffer size set to: "), 1);
    EXPECT_EQ(Log.CountPrefix("RX Buffer size set to: "), 1);
    socket->ResetBufferSize();
    EXPECT_EQ(Log.CountPrefix("RX Buffer size set to: "), 2);
}
