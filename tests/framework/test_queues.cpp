// The object queue and the growable record ring: order, counts and growth.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "C_ObjectQueue.h"
#include "C_RecordCircularQueue.h"

// Init must succeed before use. Popping an empty queue fails, and items come out first in, first
// out. The items are stack locals, so the queue only holds their pointers here.
TEST(ObjectQueue, FifoAndEmptyPop) {
    CObjectQueue queue;
    ASSERT_TRUE(queue.Init());
    CObject* item = nullptr;
    EXPECT_FALSE(queue.Pop(item));
    EXPECT_EQ(queue.GetCount(), 0);
    CObject a, b, c;
    queue.Push(&a);
    queue.Push(&b);
    queue.Push(&c);
    EXPECT_EQ(queue.GetCount(), 3);
    for (CObject* expected : {&a, &b, &c}) {
        ASSERT_TRUE(queue.Pop(item));
        EXPECT_EQ(item, expected);
    }
    EXPECT_EQ(queue.GetCount(), 0);
}

// Four threads push 1000 pointers each at once; after the joins the count is exact, and the main
// thread pops all of them.
TEST(ObjectQueue, ManyProducersOneConsumer) {
    CObjectQueue queue;
    queue.Init();
    // Sized before the threads start, so the element addresses don't move while they are pushed.
    std::vector<CObject> objects(4000);
    std::vector<std::thread> producers;
    for (int t = 0; t < 4; ++t)
        producers.emplace_back([&, t] {
            for (int i = 0; i < 1000; ++i)
                queue.Push(&objects[static_cast<size_t>(t * 1000 + i)]);
        });
    for (auto& producer : producers)
        producer.join();
    EXPECT_EQ(queue.GetCount(), 4000);
    CObject* item = nullptr;
    int popped = 0;
    while (queue.Pop(item))
        ++popped;
    EXPECT_EQ(popped, 4000);
}

namespace {

// A 16-byte record: a 4-byte value plus 12 bytes of padding, whose size InitCircular takes as the
// slot size.
struct TRecord {
    int32_t Value;
    char Pad[12];
};

void PushValues(CRecordCircularQueue& ring, int from, int to) {
    for (int v = from; v < to; ++v) {
        TRecord record{v, {}};
        // ASSERT inside a void helper returns from the helper only, not from the calling test.
        ASSERT_TRUE(ring.PushLocked(&record));
    }
}

std::vector<int> PopAll(CRecordCircularQueue& ring) {
    std::vector<int> values;
    TRecord record{};
    while (ring.PopLocked(&record))
        values.push_back(record.Value);
    return values;
}

}  // namespace

// With both counts at 10, the capacity goes from 10 to 20 on the push that fills the tenth slot,
// before an eleventh record arrives.
TEST(RecordCircularQueue, GrowsOnTheFillingPush) {
    CRecordCircularQueue ring;
    ring.InitCircular(sizeof(TRecord), 10, 10);
    PushValues(ring, 0, 10);
    EXPECT_EQ(ring.GetCapacity(), 20);
    PushValues(ring, 10, 11);
    EXPECT_EQ(ring.GetCount(), 11);
    std::vector<int> expected;
    for (int v = 0; v < 11; ++v)
        expected.push_back(v);
    EXPECT_EQ(PopAll(ring), expected);
    EXPECT_EQ(ring.GetCount(), 0);
}

// After 6 pushes and 4 pops, the read index sits at slot 4 with 2 records held. Eight more pushes
// wrap past the end and fill all 10 slots, so growth must keep records 4 to 13 in order. The next
// 26 grow the ring to 30 and then 40, holding 36 records.
TEST(RecordCircularQueue, KeepsOrderWhenGrowingWithReadIndexInTheMiddle) {
    CRecordCircularQueue ring;
    ring.InitCircular(sizeof(TRecord), 10, 10);
    PushValues(ring, 0, 6);
    TRecord record{};
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(ring.PopLocked(&record));
    // Wraps around the end, then fills the ring while ReadIndex is at slot 4.
    PushValues(ring, 6, 14);
    EXPECT_EQ(ring.GetCapacity(), 20);
    PushValues(ring, 14, 40);
    std::vector<int> expected;
    for (int v = 4; v < 40; ++v)
        expected.push_back(v);
    EXPECT_EQ(PopAll(ring), expected);
}

// Peek returns the oldest record without removing it; on an empty ring it fails.
TEST(RecordCircularQueue, Peek) {
    CRecordCircularQueue ring;
    ring.InitCircular(sizeof(TRecord), 10, 10);
    TRecord record{};
    EXPECT_FALSE(ring.Peek(&record));
    PushValues(ring, 7, 9);
    ASSERT_TRUE(ring.Peek(&record));
    EXPECT_EQ(record.Value, 7);
    ASSERT_TRUE(ring.Peek(&record));
    EXPECT_EQ(record.Value, 7);
    EXPECT_EQ(ring.GetCount(), 2);
}

// The plain record queue accepts pushes, but popping fails even with a record stored.
TEST(RecordQueue, PlainQueueOnlyAppends) {
    CRecordQueue queue;
    queue.Init(sizeof(TRecord));
    TRecord record{1, {}};
    EXPECT_TRUE(queue.PushLocked(&record));
    EXPECT_EQ(queue.GetCount(), 1);
    EXPECT_FALSE(queue.PopLocked(&record));
}
