#include "row/slab.hpp"

#include <sys/mman.h>

#include <new>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace velkor::memory {

namespace {

// Maps twice the chunk size and trims it to one aligned chunk, so that a
// slot's chunk is its address with the low bits cleared.
void* map_chunk() {
    constexpr std::size_t size = Slab::chunk_size;
    void* raw = mmap(nullptr, 2 * size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) return nullptr;
    const auto start = reinterpret_cast<std::uintptr_t>(raw);
    const std::uintptr_t aligned = (start + size - 1) & ~(size - 1);
    if (aligned > start) munmap(raw, aligned - start);
    const std::uintptr_t tail = start + 2 * size - (aligned + size);
    if (tail > 0) munmap(reinterpret_cast<void*>(aligned + size), tail);
    void* chunk = reinterpret_cast<void*>(aligned);
    // Without transparent huge pages (or with them disabled) the chunk still
    // works, with 4 KiB pages.
    madvise(chunk, size, MADV_HUGEPAGE);
    return chunk;
}

// A kernel without MADV_FREE refuses it: the pages then simply stay.
void advise_free_chunk(void* chunk) { madvise(chunk, Slab::chunk_size, MADV_FREE); }

void unmap_chunk(void* chunk) { munmap(chunk, Slab::chunk_size); }

}  // namespace

const ChunkSource Slab::system_source{map_chunk, advise_free_chunk, unmap_chunk};

Slab::Slab(std::size_t slot_size, std::size_t resident_reserve, const ChunkSource& source)
    : slot_size_((slot_size + 15) & ~std::size_t{15}),
      resident_reserve_(resident_reserve),
      source_(source) {
    if (slot_size_ < sizeof(FreeSlot) || slot_size_ > chunk_size - header_size) throw std::bad_alloc();
}

Slab::~Slab() {
    for (Chunk* c : all_) source_.unmap(c);
}

void Slab::poison([[maybe_unused]] void* slot) const noexcept {
#if defined(__SANITIZE_ADDRESS__)
    // The link stays readable, so that a leak checker follows the free list.
    __asan_poison_memory_region(static_cast<char*>(slot) + sizeof(FreeSlot), slot_size_ - sizeof(FreeSlot));
#endif
}

void Slab::unpoison([[maybe_unused]] void* slot) const noexcept {
#if defined(__SANITIZE_ADDRESS__)
    __asan_unpoison_memory_region(slot, slot_size_);
#endif
}

// An empty chunk made ready for allocation from its start: slots are taken in
// address order, and nothing of its earlier contents is read.
void Slab::reset(Chunk* c) noexcept {
    char* first = reinterpret_cast<char*>(c) + header_size;
    const std::size_t slots = (chunk_size - header_size) / slot_size_;
    c->free = nullptr;
    c->bump = first;
    c->end = first + slots * slot_size_;
    c->live = 0;
    c->state = State::empty;
    c->prev = nullptr;
    c->next = nullptr;
#if defined(__SANITIZE_ADDRESS__)
    __asan_poison_memory_region(first, slots * slot_size_);
#endif
}

void Slab::push_partial(Chunk* c) noexcept {
    c->prev = nullptr;
    c->next = partial_;
    if (partial_ != nullptr) partial_->prev = c;
    partial_ = c;
}

void Slab::unlink_partial(Chunk* c) noexcept {
    if (c->prev != nullptr) c->prev->next = c->next;
    else partial_ = c->next;
    if (c->next != nullptr) c->next->prev = c->prev;
    c->prev = nullptr;
    c->next = nullptr;
}

void Slab::chunk_emptied(Chunk* c) noexcept {
    if (c->state == State::partial) unlink_partial(c);
    c->state = State::empty;
    // Both lists have room for every chunk held (reserved when it was mapped).
    if (resident_.size() < resident_reserve_) {
        resident_.push_back(c);
    } else {
        source_.advise_free(c);
        advised_.push_back(c);
    }
}

// The current chunk has no free slot left: every slot of it is live.  The
// next one is a chunk with free slots, else a kept empty chunk (resident
// first), else a new one.
void* Slab::allocate_slow() noexcept {
    if (current_ != &sentinel_) current_->state = State::full;
    current_ = &sentinel_;
    Chunk* next = nullptr;
    if (partial_ != nullptr) {
        next = partial_;
        unlink_partial(next);
    } else if (!resident_.empty()) {
        next = resident_.back();
        resident_.pop_back();
        reset(next);
    } else if (!advised_.empty()) {
        next = advised_.back();
        advised_.pop_back();
        reset(next);
    } else {
        try {
            all_.reserve(all_.size() + 1);
            resident_.reserve(all_.size() + 1);
            advised_.reserve(all_.size() + 1);
        } catch (...) {
            return nullptr;
        }
        void* memory = source_.map();
        if (memory == nullptr) return nullptr;
        next = static_cast<Chunk*>(memory);
        all_.push_back(next);
        reset(next);
    }
    next->state = State::current;
    current_ = next;
    return allocate();
}

Slab::Stats Slab::stats() const noexcept {
    Stats s{};
    s.chunks_mapped = all_.size();
    s.chunks_resident = resident_.size();
    s.chunks_advised = advised_.size();
    s.chunks_in_use = all_.size() - resident_.size() - advised_.size();
    s.slots_per_chunk = (chunk_size - header_size) / slot_size_;
    for (const Chunk* c : all_) {
        if (c->state != State::empty) s.live_slots += c->live;
    }
    return s;
}

}  // namespace velkor::memory
