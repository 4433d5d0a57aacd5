// A small open-addressing index from 64-bit keys to positions, for the
// working tables of one date: one probe sequence per lookup, no node per
// entry.  The engine never iterates it; entries keep their insertion
// positions, which give the order.
#pragma once

#include <cstdint>
#include <vector>

namespace velkor::peerrank {

class FlatIndex {
public:
    FlatIndex() = default;
    explicit FlatIndex(std::size_t expected) { reset(expected); }

    // Empties the index and sizes it for `expected` keys, reusing its storage
    // where that is large enough.
    void reset(std::size_t expected) {
        std::size_t capacity = 16;
        while (capacity < expected * 2) capacity *= 2;
        slots_.assign(capacity, Slot{0, empty});
        mask_ = capacity - 1;
        size_ = 0;
    }

    // The position stored under `key`; if there is none, stores `next` there
    // and returns it, with `inserted` set.
    std::uint32_t find_or_insert(std::uint64_t key, std::uint32_t next, bool& inserted) {
        if ((size_ + 1) * 2 > slots_.size()) grow();
        std::size_t i = hash(key) & mask_;
        while (true) {
            Slot& slot = slots_[i];
            if (slot.position == empty) {
                slot = Slot{key, next};
                ++size_;
                inserted = true;
                return next;
            }
            if (slot.key == key) {
                inserted = false;
                return slot.position;
            }
            i = (i + 1) & mask_;
        }
    }

private:
    static constexpr std::uint32_t empty = 0xffffffffu;
    struct Slot {
        std::uint64_t key;
        std::uint32_t position;
    };

    static std::size_t hash(std::uint64_t x) noexcept {
        x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
        x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
        return static_cast<std::size_t>(x ^ (x >> 31));
    }

    void grow() {
        std::vector<Slot> old = std::move(slots_);
        slots_.assign(old.size() * 2, Slot{0, empty});
        mask_ = slots_.size() - 1;
        size_ = 0;
        bool inserted = false;
        for (const Slot& slot : old) {
            if (slot.position != empty) find_or_insert(slot.key, slot.position, inserted);
        }
    }

    std::vector<Slot> slots_;
    std::size_t mask_ = 0;
    std::size_t size_ = 0;
};

}  // namespace velkor::peerrank
