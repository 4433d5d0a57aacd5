// A slab allocator of fixed-size slots carved from 2 MiB-aligned chunks of
// anonymous memory, advised for transparent huge pages.
//
// A date can make millions of row objects.  From the general allocator each
// one lands on fresh memory every few dozen objects, and the first write to
// a fresh 4 KiB page costs the kernel more than everything else the row
// needs; a huge page is faulted in once per 2 MiB.  What the slab does with
// chunks that become empty decides whether it keeps that gain, since taking
// back memory that was unmapped costs the faults again:
//
// - every chunk has its own list of free slots, and allocation takes from the
//   current chunk (its free list, then its never-used tail);
// - a chunk whose last slot is released is kept: up to `resident_reserve`
//   empty chunks stay as they are, every further one is handed back to the
//   kernel with MADV_FREE (the pages are reclaimed only under memory
//   pressure, and reusing a chunk whose pages were not reclaimed costs
//   nothing) and stays mapped;
// - a new chunk is mapped only when no chunk has a free slot and no empty
//   chunk is kept, so the slab never holds more chunks than the peak in use.
//
// Not thread-safe: the module uses it with the interpreter lock held.
// Under AddressSanitizer a free slot is poisoned, all but its link.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velkor::memory {

// Where chunks come from; replaceable so that tests can make mapping fail.
struct ChunkSource {
    void* (*map)();              // a new chunk_size-aligned chunk, or nullptr
    void (*advise_free)(void*);  // its pages may be reclaimed (contents lost)
    void (*unmap)(void*);
};

class Slab {
public:
    static constexpr std::size_t chunk_size = std::size_t{2} << 20;
    static constexpr std::size_t header_size = 64;

    // The system's anonymous memory: mmap, MADV_HUGEPAGE, MADV_FREE.
    static const ChunkSource system_source;

    Slab(std::size_t slot_size, std::size_t resident_reserve, const ChunkSource& source = system_source);
    Slab(const Slab&) = delete;
    Slab& operator=(const Slab&) = delete;
    ~Slab();  // unmaps every chunk: only for a slab whose slots are all free

    // An uninitialised slot aligned to 16 bytes, or nullptr when no memory
    // could be had (the slab is unchanged then).
    void* allocate() noexcept {
        Chunk* c = current_;
        if (FreeSlot* slot = c->free) {
            unpoison(slot);
            c->free = slot->next;
            ++c->live;
            return slot;
        }
        if (c->bump != c->end) {
            char* slot = c->bump;
            c->bump += slot_size_;
            ++c->live;
            unpoison(slot);
            return slot;
        }
        return allocate_slow();
    }

    // Gives back a slot that allocate() returned.
    void release(void* p) noexcept {
        Chunk* c = chunk_of(p);
        auto* slot = static_cast<FreeSlot*>(p);
        slot->next = c->free;
        c->free = slot;
        poison(slot);
        --c->live;
        if (c->state == State::full) {
            c->state = State::partial;
            push_partial(c);
        }
        if (c->live == 0 && c != current_) chunk_emptied(c);
    }

    struct Stats {
        std::size_t live_slots;      // allocated and not yet released
        std::size_t chunks_mapped;   // every chunk the slab holds
        std::size_t chunks_in_use;   // with at least one live slot, or current
        std::size_t chunks_resident; // empty, kept as they are
        std::size_t chunks_advised;  // empty, handed back with MADV_FREE
        std::size_t slots_per_chunk;
    };
    Stats stats() const noexcept;

    std::size_t slot_size() const noexcept { return slot_size_; }

private:
    struct FreeSlot {
        FreeSlot* next;
    };
    enum class State : std::uint8_t { current, full, partial, empty };
    struct Chunk {
        FreeSlot* free;
        char* bump;
        char* end;
        std::uint32_t live;
        State state;
        Chunk* prev;  // links of the list of partial chunks
        Chunk* next;
    };
    static_assert(sizeof(Chunk) <= header_size);

    static Chunk* chunk_of(void* p) noexcept {
        return reinterpret_cast<Chunk*>(reinterpret_cast<std::uintptr_t>(p) & ~(chunk_size - 1));
    }

    void* allocate_slow() noexcept;
    void chunk_emptied(Chunk* c) noexcept;
    void push_partial(Chunk* c) noexcept;
    void unlink_partial(Chunk* c) noexcept;
    void reset(Chunk* c) noexcept;
    void poison(void* slot) const noexcept;
    void unpoison(void* slot) const noexcept;

    std::size_t slot_size_;
    std::size_t resident_reserve_;
    ChunkSource source_;
    Chunk sentinel_{};  // current_ before the first chunk: no free slot, no tail
    Chunk* current_ = &sentinel_;
    Chunk* partial_ = nullptr;
    std::vector<Chunk*> all_;       // every chunk held
    std::vector<Chunk*> resident_;  // empty chunks kept as they are
    std::vector<Chunk*> advised_;   // empty chunks handed back with MADV_FREE
};

}  // namespace velkor::memory
