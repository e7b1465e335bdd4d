/*
 * Checks two byte buffers that are written through the same calls: one grows its own heap array,
 * the other fills memory supplied by the caller. The tests write a sequence of chunks and then
 * compare size, capacity and contents with hand-computed values or with a vector that received the
 * same bytes.
 */
#include "common/buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

namespace {

using Common::DynamicBuffer;
using Common::StaticBuffer;

TEST(DynamicBuffer, GrowsByHalfOrToWhatIsNeeded) {
    struct Step {
        size_t write;
        size_t capacity;
    };
    // Capacity becomes the larger of one and a half times the old value and the size needed. From
    // 5, one more byte gives 5 + 2 = 7; from 7, ten more need 16, which beats 10; from 16, two
    // more give 24.
    const Step steps[] = {{1, 1}, {4, 5}, {1, 7}, {10, 16}, {2, 24}, {0, 24}};
    DynamicBuffer buffer;
    std::vector<uint8_t> expected;
    for (const Step& step : steps) {
        std::vector<uint8_t> chunk(step.write);
        // The values run on from chunk to chunk, so a byte lost or moved while the array grows
        // shows up in the comparison.
        for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<uint8_t>(expected.size() + i + 1);
        EXPECT_TRUE(buffer.Write(chunk.data(), chunk.size()));
        expected.insert(expected.end(), chunk.begin(), chunk.end());
        EXPECT_EQ(buffer.GetCapacity(), step.capacity) << "after writing " << expected.size() << " bytes";
        ASSERT_EQ(buffer.GetSize(), expected.size());
        EXPECT_EQ(std::vector<uint8_t>(buffer.Data(), buffer.Data() + buffer.GetSize()), expected);
    }
}

TEST(DynamicBuffer, NullBytesWriteZerosAndReleaseHandsOverTheArray) {
    DynamicBuffer buffer;
    const uint8_t ones[] = {1, 1, 1, 1};
    buffer.Write(ones, 4);
    buffer.Write(nullptr, 3);
    buffer.WriteAt(1, nullptr, 2);
    const uint8_t nine = 9;
    buffer.WriteAt(6, &nine, 1);
    ASSERT_EQ(buffer.GetSize(), 7u);
    std::unique_ptr<uint8_t[]> taken(buffer.Release());
    EXPECT_EQ(std::vector<uint8_t>(taken.get(), taken.get() + 7), (std::vector<uint8_t>{1, 0, 0, 1, 0, 0, 9}));
    EXPECT_EQ(buffer.GetSize(), 0u);
    EXPECT_EQ(buffer.Data(), nullptr);
}

TEST(StaticBuffer, NeverWritesPastCapacityButCountsEveryByte) {
    // The three bytes beyond the capacity of 5 act as a guard and must still hold 0xAA at the end.
    uint8_t memory[8];
    std::memset(memory, 0xAA, sizeof(memory));
    StaticBuffer buffer(memory, 5);
    const uint8_t bytes[] = {1, 2, 3};
    EXPECT_TRUE(buffer.Write(bytes, 3));
    EXPECT_TRUE(buffer.Write(bytes, 3));    // only 2 fit
    EXPECT_TRUE(buffer.Write(nullptr, 4));  // nothing fits
    EXPECT_EQ(buffer.GetSize(), 10u);
    buffer.WriteAt(4, nullptr, 3);  // only offset 4 is inside
    buffer.WriteAt(5, bytes, 3);    // entirely outside
    buffer.WriteAt(0, bytes + 2, 1);
    EXPECT_EQ(std::vector<uint8_t>(memory, memory + 8), (std::vector<uint8_t>{3, 2, 3, 1, 0, 0xAA, 0xAA, 0xAA}));
}

}  // namespace
