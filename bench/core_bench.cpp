// Timing harness of the native core alone: reads a workload written by
// bench/run_bench.py, replays it through velkor::peerrank::Engine with a
// VectorRowSink, and prints the time of every repeat as one JSON line.
//
// Usage: velkor_core_bench WORKLOAD_FILE REPEATS [INNER [SINK]]
//
// SINK is "vector" (the default: every row is stored into a vector, as a
// caller that keeps the rows does, page faults of fresh memory included) or
// "compute" (every row is folded into a running digest and dropped: the cost
// of computing the rows and records alone, the yardstick of the module's
// per-row overhead).
//
// Besides the times it prints the row and record counts and a checksum of
// every result field, so that two builds of the core can be compared.
//
// Two untimed warm-up repeats come first (page faults of fresh memory,
// the allocator settling its thresholds, cold caches), as the Python
// driver warms up too.
// One sample = INNER times (fresh engine copied from the loaded one, then
// process_date over every date of the workload, rows kept in memory until the
// clock stops); the sample's time is the elapsed time divided by INNER.  The
// engine copies are made before the clock starts and every result is freed
// after it stops, exactly as the Python driver times the module.
//
// Workload file (whitespace-separated text; doubles in shortest round-trip
// form, so both sides hold bit-identical inputs):
//   velkor-bench-workload 1
//   bounds MIN_SKILL MAX_SKILL MIN_TEAMWORK MAX_TEAMWORK MIN_AGGREGATE MAX_AGGREGATE
//   scores N
//     KEY TO_MEMBER_ID YEAR MONTH DAY SKILL TEAMWORK AGGREGATE      (N lines)
//   dates D
//     date YEAR MONTH DAY R                                        (D blocks)
//       YEAR MONTH DAY CYEAR CMONTH CDAY CONTENT FROM TO ID SKILL TEAMWORK AGGREGATE
//                                                                  (R lines)
#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/resource.h>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "date.hpp"
#include "peerrank/bounds.hpp"
#include "peerrank/engine.hpp"
#include "peerrank/row_sink.hpp"
#include "peerrank/score_table.hpp"
#include "prs/score_data.hpp"
#include "review/review.hpp"

namespace {

using velkor::Date;
using velkor::PeerRankScoreData;
using velkor::Review;
using velkor::peerrank::Bounds;
using velkor::peerrank::Engine;
using velkor::peerrank::ScoreTable;
using velkor::peerrank::VectorRowSink;

struct DateBatch {
    Date date;
    std::vector<Review> reviews;
};

struct Workload {
    Bounds bounds;
    std::vector<std::pair<std::uint32_t, PeerRankScoreData>> scores;
    std::vector<DateBatch> dates;
};

class Reader {
public:
    explicit Reader(std::istream& in) : in_(in) {}

    std::string word() {
        std::string w;
        if (!(in_ >> w)) throw std::runtime_error("workload file ends early");
        return w;
    }
    void expect(const char* w) {
        const std::string got = word();
        if (got != w) throw std::runtime_error("workload file: expected '" + std::string(w) + "', got '" + got + "'");
    }
    double f64() {
        const std::string w = word();
        char* end = nullptr;
        const double v = std::strtod(w.c_str(), &end);  // exact for round-trip text, nan and inf included
        if (end == w.c_str()) throw std::runtime_error("workload file: bad number '" + w + "'");
        return v;
    }
    std::uint64_t u64() { return std::stoull(word()); }
    std::uint32_t u32() { return static_cast<std::uint32_t>(u64()); }
    Date date() {
        Date d;
        d.year = static_cast<std::int32_t>(std::stol(word()));
        d.month = static_cast<std::uint8_t>(u64());
        d.day = static_cast<std::uint8_t>(u64());
        return d;
    }

private:
    std::istream& in_;
};

Workload load(const char* path) {
    std::ifstream file(path);
    if (!file) throw std::runtime_error(std::string("cannot open ") + path);
    std::stringstream buffer;
    buffer << file.rdbuf();
    Reader r(buffer);
    r.expect("velkor-bench-workload");
    r.expect("1");
    Workload w;
    r.expect("bounds");
    w.bounds.min_skill = r.f64();
    w.bounds.max_skill = r.f64();
    w.bounds.min_teamwork = r.f64();
    w.bounds.max_teamwork = r.f64();
    w.bounds.min_aggregate = r.f64();
    w.bounds.max_aggregate = r.f64();
    r.expect("scores");
    const std::uint64_t n = r.u64();
    w.scores.reserve(n);
    for (std::uint64_t i = 0; i < n; ++i) {
        const std::uint32_t key = r.u32();
        PeerRankScoreData s;
        s.to_member_id = r.u32();
        s.date = r.date();
        s.skill = r.f64();
        s.teamwork = r.f64();
        s.aggregate = r.f64();
        w.scores.emplace_back(key, std::move(s));
    }
    r.expect("dates");
    const std::uint64_t d = r.u64();
    for (std::uint64_t k = 0; k < d; ++k) {
        r.expect("date");
        DateBatch batch;
        batch.date = r.date();
        const std::uint64_t count = r.u64();
        batch.reviews.reserve(count);
        for (std::uint64_t i = 0; i < count; ++i) {
            Review v;
            v.date = r.date();
            v.cycle = r.date();
            v.content_type_id = r.u32();
            v.from_member_id = r.u32();
            v.to_member_id = r.u32();
            v.id = r.u32();
            v.skill = r.f64();
            v.teamwork = r.f64();
            v.aggregate = r.f64();
            batch.reviews.push_back(v);
        }
        w.dates.push_back(std::move(batch));
    }
    return w;
}

// The engine as the Python constructor builds it: the records stored in
// table order, then the bounds.
Engine make_engine(const Workload& w) {
    ScoreTable table;
    for (const auto& [key, record] : w.scores) table.store(key, record);
    return Engine(std::move(table), w.bounds);
}

// FNV-1a over every field of every row and record, in order: two builds of
// the core that print the same checksum produced the same results bit for bit
// (record order included).
class Checksum {
public:
    template <class T>
    void add(const T& value) {
        unsigned char bytes[sizeof(T)];
        std::memcpy(bytes, &value, sizeof(T));
        for (unsigned char b : bytes) h_ = (h_ ^ b) * 0x100000001b3ULL;
    }
    void add(const Date& d) {
        add(d.year);
        add(d.month);
        add(d.day);
    }
    std::uint64_t value() const { return h_; }

private:
    std::uint64_t h_ = 0xcbf29ce484222325ULL;
};

void add_row(Checksum& c, const velkor::ExplodedRow& r) {
    c.add(r.content_type_id);
    c.add(r.from_member_id);
    c.add(r.date);
    c.add(r.cycle);
    for (std::uint32_t v : {r.id_1, r.id_2, r.to_member_id_1, r.to_member_id_2}) c.add(v);
    for (double v : {r.skill_reviewer_weight, r.skill_spread_weight, r.skill_expectation_weight, r.skill_increment,
                     r.teamwork_reviewer_weight, r.teamwork_spread_weight, r.teamwork_expectation_weight,
                     r.teamwork_increment, r.aggregate_reviewer_weight, r.aggregate_spread_weight,
                     r.aggregate_expectation_weight, r.aggregate_increment}) {
        c.add(v);
    }
}

void add_record(Checksum& c, const PeerRankScoreData& r) {
    c.add(r.to_member_id);
    c.add(r.date);
    c.add(r.skill);
    c.add(r.teamwork);
    c.add(r.aggregate);
    for (const velkor::PeerRankScoreDeltaData& d : r.deltas) {
        c.add(d.survey_request_id);
        c.add(d.to_member_id);
        c.add(d.teamwork);
        c.add(d.skill);
        c.add(d.aggregate);
        c.add(d.date);
    }
}

// Keeps nothing of a row but a digest of its three increments (and their
// count), so that no row can be left uncomputed.
class ComputeOnlySink final : public velkor::peerrank::RowSink {
public:
    void reserve(std::size_t) override {}
    void push(const velkor::ExplodedRow& row) override {
        digest_ = (digest_ ^ std::bit_cast<std::uint64_t>(row.skill_increment)) * 0x100000001b3ULL;
        digest_ ^= std::bit_cast<std::uint64_t>(row.teamwork_increment) + std::bit_cast<std::uint64_t>(row.aggregate_increment);
        ++rows_;
    }
    std::uint64_t rows() const noexcept { return rows_; }
    std::uint64_t digest() const noexcept { return digest_; }

private:
    std::uint64_t digest_ = 0;
    std::uint64_t rows_ = 0;
};

struct Output {
    std::vector<VectorRowSink> sinks;
    std::vector<ComputeOnlySink> compute_sinks;
    std::vector<std::vector<PeerRankScoreData>> records;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s WORKLOAD_FILE REPEATS [INNER [vector|compute]]\n", argv[0]);
        return 2;
    }
    try {
        const Workload w = load(argv[1]);
        const int repeats = std::max(1, std::atoi(argv[2]));
        const int inner = argc > 3 ? std::max(1, std::atoi(argv[3])) : 1;
        const std::string sink_kind = argc > 4 ? argv[4] : "vector";
        if (sink_kind != "vector" && sink_kind != "compute") throw std::runtime_error("unknown sink " + sink_kind);
        const bool compute_only = sink_kind == "compute";

        std::uint64_t rows = 0;
        std::uint64_t records = 0;
        Checksum checksum;
        std::vector<double> samples;
        double kernel_seconds = 0.0;
        long faults = 0;
        for (int rep = -2; rep < repeats; ++rep) {
            std::vector<Engine> engines;
            engines.reserve(inner);
            for (int k = 0; k < inner; ++k) engines.push_back(make_engine(w));
            std::vector<Output> outputs(inner);
            for (Output& out : outputs) {
                if (compute_only) out.compute_sinks.resize(w.dates.size());
                else out.sinks.resize(w.dates.size());
                out.records.resize(w.dates.size());
            }

            rusage before{};
            getrusage(RUSAGE_SELF, &before);
            const auto start = std::chrono::steady_clock::now();
            for (int k = 0; k < inner; ++k) {
                Engine& engine = engines[k];
                Output& out = outputs[k];
                for (std::size_t d = 0; d < w.dates.size(); ++d) {
                    velkor::peerrank::RowSink& sink =
                        compute_only ? static_cast<velkor::peerrank::RowSink&>(out.compute_sinks[d]) : out.sinks[d];
                    out.records[d] = engine.process_date(w.dates[d].reviews, w.dates[d].date, sink);
                }
            }
            const auto stop = std::chrono::steady_clock::now();
            rusage after{};
            getrusage(RUSAGE_SELF, &after);
            if (rep >= 0) {
                samples.push_back(std::chrono::duration<double>(stop - start).count() / inner);
                kernel_seconds += (after.ru_stime.tv_sec - before.ru_stime.tv_sec) +
                                  (after.ru_stime.tv_usec - before.ru_stime.tv_usec) * 1e-6;
                faults += after.ru_minflt - before.ru_minflt;
            }

            rows = 0;
            records = 0;
            checksum = Checksum();
            for (std::size_t d = 0; d < w.dates.size(); ++d) {
                records += outputs[0].records[d].size();
                if (compute_only) {
                    rows += outputs[0].compute_sinks[d].rows();
                    checksum.add(outputs[0].compute_sinks[d].digest());
                } else {
                    rows += outputs[0].sinks[d].rows().size();
                    for (const velkor::ExplodedRow& r : outputs[0].sinks[d].rows()) add_row(checksum, r);
                }
                for (const PeerRankScoreData& r : outputs[0].records[d]) add_record(checksum, r);
            }
        }

        std::printf("{\"rows\": %llu, \"records\": %llu, \"checksum\": \"%016llx\", \"inner\": %d, "
                    "\"kernel_seconds_per_call\": %.9e, \"faults_per_call\": %.1f, \"seconds\": [",
                    static_cast<unsigned long long>(rows), static_cast<unsigned long long>(records),
                    static_cast<unsigned long long>(checksum.value()), inner,
                    kernel_seconds / (repeats * inner), static_cast<double>(faults) / (repeats * inner));
        for (std::size_t i = 0; i < samples.size(); ++i) std::printf("%s%.9e", i ? ", " : "", samples[i]);
        std::printf("]}\n");
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "velkor_core_bench: %s\n", e.what());
        return 1;
    }
}
