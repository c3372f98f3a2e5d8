// The factory's creation by class name, identifiers, locks and destruction order.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <thread>

#include "C_CriticalSection.h"
#include "C_IDQueue.h"
#include "C_LogMessage.h"
#include "C_ObjectQueue.h"
#include "C_RecordCircularQueue.h"
#include "C_SystemMessage.h"
#include "C_SystemSettingsData.h"
#include "support/TestSupport.h"

// Each name, in either case, must create an object; release hands it from the unique_ptr to
// FreeObject, which must accept it. Unknown names and null instances fail with the error texts
// shown, and a class added with RegisterClass is also found regardless of case.
TEST(Factory, CreateObjectByNameIgnoringCase) {
    TTestFactory factory;
    const char* names[] = {"CSystemMessage",    "csystemmessage",       "CLogMessage",
                           "CObjectQueue",      "CRecordCircularQueue", "CSystemSettingsData",
                           "CUdpTransportData", "CRecordQueue",         "CIDQueue",
                           "CUserAgentData"};
    for (const char* name : names) {
        SCOPED_TRACE(name);
        std::unique_ptr<CObject> object = factory.CreateObject(name);
        EXPECT_NE(object, nullptr);
        EXPECT_TRUE(factory.FreeObject(object.release()));
    }
    EXPECT_NE(factory.CreateObjectAs<CSystemMessage>("csystemmessage"), nullptr);
    EXPECT_EQ(factory.CreateObject("CFoo"), nullptr);
    EXPECT_EQ(factory.TakeLastError(), "Class not found:CFoo");
    EXPECT_FALSE(factory.FreeObject(nullptr));
    EXPECT_EQ(factory.TakeLastError(), "null instance");
    factory.RegisterClass("CExtra", [] { return std::make_unique<CIDQueue>(); });
    EXPECT_NE(factory.CreateObject("cextra"), nullptr);
}

// Factory() points at the live factory only while one exists; this assumes none is alive when the
// test starts.
TEST(Factory, GlobalReferenceFollowsTheFactoryLife) {
    EXPECT_EQ(Factory(), nullptr);
    {
        TTestFactory factory;
        EXPECT_EQ(Factory(), &factory);
    }
    EXPECT_EQ(Factory(), nullptr);
}

namespace {

// Lets tests set the next id and the sequence counter directly, so the wrap-around cases can be
// reached.
class TIdFactory : public TTestFactory {
public:
    TIdFactory() : TTestFactory(false) {}
    void SetNextId(uint32_t value) { NextId = value; }
    void SetSequence(uint16_t value) { Sequence = value; }
};

}  // namespace

TEST(Factory, NewIdSkipsZeroOnWrapAndIsUniqueAcrossThreads) {
    TIdFactory factory;
    // From 0xFFFFFFFE the next id is 0xFFFFFFFF, read as -1 in int32_t; the one after would be 0,
    // which is skipped, giving 1. The sequence wraps from 65535 to 1 in the same way.
    factory.SetNextId(0xFFFFFFFEu);
    EXPECT_EQ(factory.NewId(), -1);
    EXPECT_EQ(factory.NewId(), 1);
    factory.SetSequence(65535);
    EXPECT_EQ(factory.NextSequence(), "1");
    EXPECT_EQ(factory.NextSequence(), "2");

    // Four threads take 10000 ids each; 40000 distinct non-zero values show that no id was handed
    // out twice or as 0.
    std::vector<std::vector<int32_t>> seen(4);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10000; ++i)
                seen[static_cast<size_t>(t)].push_back(factory.NewId());
        });
    for (auto& thread : threads)
        thread.join();
    std::set<int32_t> all;
    for (const auto& ids : seen)
        all.insert(ids.begin(), ids.end());
    EXPECT_EQ(all.size(), 40000u);
    EXPECT_EQ(all.count(0), 0u);
}

TEST(Factory, IdentifierFormats) {
    // The manual time is 0x12AB, so call ids start with its eight-digit hex form, followed by
    // eight hex digits whose first is 0 to 7. Tags have that same tail form, branches carry the
    // fixed prefix and eight or nine hex digits, and nonces lie within 1000 of the time.
    TManualTimeSource time(0x12AB);
    SetTimeSource(&time);
    TTestFactory factory(false);
    const std::string callId = factory.NewCallId();
    EXPECT_TRUE(std::regex_match(callId, std::regex("000012AB[0-7][0-9A-F]{7}"))) << callId;
    EXPECT_TRUE(std::regex_match(factory.NewTag(), std::regex("[0-7][0-9A-F]{7}")));
    const std::string branch = factory.NewBranch();
    EXPECT_TRUE(std::regex_match(branch, std::regex("z9hG4bK[0-9A-F]{8,9}"))) << branch;
    const uint64_t nonce = std::stoull(factory.NewNonce());
    EXPECT_GE(nonce, 0x12ABu);
    EXPECT_LT(nonce, 0x12ABu + 1000);
    const int first = std::stoi(factory.NextSequence());
    // The sequence runs from 1 to 65535: after 65535 comes 65535 % 65535 + 1 = 1.
    EXPECT_EQ(std::stoi(factory.NextSequence()), first % 65535 + 1);
    SetTimeSource(nullptr);
}

// The copy keeps the code and points at the same attachment, and its text lists the parameters as
// name=value lines in the order they were set. A record queue asked for 4 reports capacity 10.
TEST(Factory, CopySystemMessageAndQueues) {
    TTestFactory factory(false);
    CSystemMessage message;
    message.Code = 3;
    message.SetParam("a", "1");
    message.SetParam("b", "2");
    CObject attachment;
    message.SetAttachment(&attachment);
    auto copy = factory.CopySystemMessage(message);
    EXPECT_EQ(copy->Code, 3);
    EXPECT_EQ(copy->GetAttachment(), &attachment);
    EXPECT_EQ(copy->GetText(), "a=1\r\nb=2\r\n");
    auto ring = factory.NewRecordQueue(4);
    EXPECT_EQ(ring->GetCapacity(), 10);
    EXPECT_EQ(factory.NewObjectQueue()->GetCount(), 0);
}

// GetLockData gives one shared section whatever the name. Acquire nests, and a Release past zero
// logs a warning with -1, naming the caller when one is given, and leaves the depth at 0. A
// released pooled lock is handed out again, and 25 more are all distinct.
TEST(Factory, LocksAndTheirLogLines) {
    TTestFactory factory;
    CCriticalSection* data = factory.GetLockData("any");
    EXPECT_EQ(factory.GetLockData("other"), data);
    data->Acquire();
    data->Acquire();
    EXPECT_EQ(data->GetDepth(), 2);
    data->Release();
    data->Release();
    data->Release();  // one too many: a warning, and nothing is left
    data->Release("Caller");
    EXPECT_EQ(data->GetDepth(), 0);
    factory.ReleaseLockData(99);
    std::recursive_mutex* first = factory.AcquirePooledLock();
    std::recursive_mutex* second = factory.AcquirePooledLock();
    EXPECT_NE(first, second);
    factory.ReleasePooledLock(first);
    EXPECT_EQ(factory.AcquirePooledLock(), first);
    std::vector<std::recursive_mutex*> many;
    for (int i = 0; i < 25; ++i)
        many.push_back(factory.AcquirePooledLock());
    EXPECT_EQ(std::set<std::recursive_mutex*>(many.begin(), many.end()).size(), 25u);
    const std::string log = factory.LogText();
    const std::string tag = std::to_string(data->GetTag());
    // The tag is right-aligned in an 8-character column, e.g. tag 3 gets 7 spaces; the class name
    // fills a 20-character column.
    EXPECT_NE(
        log.find("|            LockData|" + std::string(8 - tag.size(), ' ') + tag + "|Create\r\n"),
        std::string::npos);
    EXPECT_NE(log.find("|Warning - Release (-1)\r\n"), std::string::npos);
    EXPECT_NE(log.find("|Warning - Release - Caller (-1)\r\n"), std::string::npos);
    EXPECT_NE(log.find("|      99|ReleaseLockData\r\n"), std::string::npos);
}

// Each object is created so it has something to destroy, and the log file is read after the
// factory is gone. Each line is searched from where the previous one was found, so the lines must
// appear in this order.
TEST(Factory, DestructionOrderLines) {
    TTempDir dir;
    std::string logName;
    {
        TTestFactory factory(true, dir.Path());
        logName = factory.GetLogger()->GetFileName();
        factory.GetLockData("x");
        factory.GetSystemSettings();
        factory.GetSystemClock();
        factory.GetMMClock();
    }
    const std::string log = ReadFile(logName);
    const char* order[] = {"Factory destroying ...", "lock_data destroying ...",
                           "lock_data destroyed",    "SystemSettings destroyed",
                           "SystemClock destroyed",  "MMClock destroyed",
                           "SystemLock destroyed"};
    size_t at = 0;
    for (const char* line : order) {
        SCOPED_TRACE(line);
        at = log.find(std::string("|             Factory|       0|") + line + "\r\n", at);
        ASSERT_NE(at, std::string::npos);
    }
}
