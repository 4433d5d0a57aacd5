// The engine's score table: one record per member id, keyed by that id.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <utility>

#include "../prs/score_data.hpp"

namespace velkor::peerrank {

// Member ids hashed with a seed drawn for every table.
struct SeededIdHash {
    std::uint64_t seed;
    std::size_t operator()(std::uint32_t id) const noexcept {
        std::uint64_t x = id ^ seed;  // splitmix64 finaliser
        x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
        x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
        return static_cast<std::size_t>(x ^ (x >> 31));
    }
};

std::uint64_t fresh_hash_seed();

class ScoreTable {
public:
    ScoreTable() : records_(0, SeededIdHash{fresh_hash_seed()}) {}

    // The record stored under `id`; a member the table does not know gets the
    // default record (dated 1970-01-01, scores 0.0, no changes) first.  The
    // returned reference stays valid while the table lives.
    PeerRankScoreData& find_or_create(std::uint32_t id) {
        auto [it, inserted] = records_.try_emplace(id);
        if (inserted) it->second.to_member_id = id;
        return it->second;
    }

    // Stores `record` under `id`, replacing whatever was there.
    void store(std::uint32_t id, PeerRankScoreData record) {
        records_.insert_or_assign(id, std::move(record));
    }

    std::size_t size() const noexcept { return records_.size(); }

private:
    std::unordered_map<std::uint32_t, PeerRankScoreData, SeededIdHash> records_;
};

}  // namespace velkor::peerrank
