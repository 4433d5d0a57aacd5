/*
 * Exercises the slab through its public calls and its stats, filling whole chunks so that the
 * changes from full to partly free to empty really happen. Chunk counts are derived from
 * slots_per_chunk, so no test depends on how many slots fit. Replacement ChunkSource functions
 * count the advice calls or refuse memory, while the other entries stay those of the system.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <vector>

#include "row/slab.hpp"

namespace velkor::memory {
namespace {

// ChunkSource holds plain function pointers that carry no state, so the count lives at namespace
// scope and the test using it resets it first.
int advised = 0;
void count_advice(void* chunk) {
    ++advised;
    Slab::system_source.advise_free(chunk);
}
void* refuse() { return nullptr; }

TEST(Slab, SlotsAreAlignedDistinctAndReusedAfterRelease) {
    Slab slab(160, 8);
    std::vector<void*> slots;
    const std::size_t per_chunk = slab.stats().slots_per_chunk;
    // Five slots more than three full chunks force a fourth to be mapped.
    for (std::size_t i = 0; i < 3 * per_chunk + 5; ++i) {
        void* p = slab.allocate();
        ASSERT_NE(p, nullptr);
        ASSERT_EQ(reinterpret_cast<std::uintptr_t>(p) % 16, 0u);
        // Writing all 160 bytes lets AddressSanitizer report any part of the slot that was left
        // poisoned.
        std::memset(p, static_cast<int>(i), 160);
        slots.push_back(p);
    }
    EXPECT_EQ(std::set<void*>(slots.begin(), slots.end()).size(), slots.size());
    EXPECT_EQ(slab.stats().chunks_mapped, 4u);
    EXPECT_EQ(slab.stats().live_slots, slots.size());
    for (void* p : slots) slab.release(p);
    EXPECT_EQ(slab.stats().live_slots, 0u);
    // The same number of slots again needs no new chunk.
    for (std::size_t i = 0; i < slots.size(); ++i) ASSERT_NE(slab.allocate(), nullptr);
    EXPECT_EQ(slab.stats().chunks_mapped, 4u);
}

TEST(Slab, EmptyChunksBeyondTheReserveAreAdvisedAndStillReused) {
    advised = 0;
    const ChunkSource source{Slab::system_source.map, count_advice, Slab::system_source.unmap};
    Slab slab(160, 2, source);
    const std::size_t n = 6 * slab.stats().slots_per_chunk;
    std::vector<void*> slots;
    for (std::size_t i = 0; i < n; ++i) slots.push_back(slab.allocate());
    ASSERT_EQ(slab.stats().chunks_mapped, 6u);
    // Releasing in allocation order empties the first five chunks one by one; the sixth is
    // current, so release() does not pass it to chunk_emptied(). With a reserve of 2, 5 - 2 = 3
    // are advised.
    for (void* p : slots) slab.release(p);
    // The current chunk stays in use; of the five emptied, two stay resident.
    const Slab::Stats s = slab.stats();
    EXPECT_EQ(s.chunks_in_use, 1u);
    EXPECT_EQ(s.chunks_resident, 2u);
    EXPECT_EQ(s.chunks_advised, 3u);
    EXPECT_EQ(advised, 3);
    for (std::size_t i = 0; i < n; ++i) {
        char* p = static_cast<char*>(slab.allocate());
        ASSERT_NE(p, nullptr);
        p[0] = 1;  // memory handed back with MADV_FREE is writable as ever
    }
    EXPECT_EQ(slab.stats().chunks_mapped, 6u);
    // The n slots fill all six chunks exactly, so every advised chunk must have been taken back.
    EXPECT_EQ(slab.stats().chunks_advised, 0u);
}

TEST(Slab, RefusedMemoryGivesNullAndLeavesTheSlabUsable) {
    const ChunkSource source{refuse, Slab::system_source.advise_free, Slab::system_source.unmap};
    Slab slab(160, 8, source);
    EXPECT_EQ(slab.allocate(), nullptr);
    // The second attempt shows that the first refusal left the slab in a state from which it can
    // ask again.
    EXPECT_EQ(slab.allocate(), nullptr);
    const Slab::Stats s = slab.stats();
    EXPECT_EQ(s.chunks_mapped, 0u);
    EXPECT_EQ(s.live_slots, 0u);
}

TEST(Slab, PartlyFreedChunksAreFilledBeforeNewOnes) {
    Slab slab(160, 8);
    const std::size_t per_chunk = slab.stats().slots_per_chunk;
    std::vector<void*> slots;
    for (std::size_t i = 0; i < 2 * per_chunk; ++i) slots.push_back(slab.allocate());
    void* freed = slots[10];  // in the first chunk, which is full
    // The first chunk goes from full to partial here, with this slot alone on its free list, so
    // the next allocation must return the same address.
    slab.release(freed);
    slots.push_back(slab.allocate());  // the second chunk is full too: the hole is taken
    EXPECT_EQ(slots.back(), freed);
    EXPECT_EQ(slab.stats().chunks_mapped, 2u);
}

}  // namespace
}  // namespace velkor::memory
