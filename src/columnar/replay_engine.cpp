#include "columnar/replay_engine.hpp"

#include <tuple>
#include <utility>

#include "columnar/days.hpp"

namespace velkor::columnar {

namespace {

// Counts the rows and their dead pairs; keeps no row.
class CountingSink : public peerrank::RowSink {
public:
    explicit CountingSink(unsigned dead_mask) : mask_(dead_mask) {}
    void reserve(std::size_t) override {}
    void push(const ExplodedRow& row) override {
        ++rows_;
        if (mask_ != 0 && dead(row)) ++dead_;
    }
    std::int64_t rows() const noexcept { return rows_; }
    std::int64_t dead_pairs() const noexcept { return dead_; }

protected:
    bool dead(const ExplodedRow& row) const noexcept {
        // A NaN weight is not zero: such a pair counts as carrying weight.
        return (!(mask_ & 1) || row.skill_spread_weight == 0.0) &&
               (!(mask_ & 2) || row.teamwork_spread_weight == 0.0) &&
               (!(mask_ & 4) || row.aggregate_spread_weight == 0.0);
    }

private:
    unsigned mask_;
    std::int64_t rows_ = 0;
    std::int64_t dead_ = 0;
};

// Writes every row straight into its columns.
class ColumnSink final : public CountingSink {
public:
    using CountingSink::CountingSink;

    void reserve(std::size_t rows) override {
        for (auto* c : {&content_, &reviewer_, &id_1_, &id_2_, &member_1_, &member_2_}) c->reserve(rows);
        cycle_.reserve(rows);
        for (auto& w : weights_) w.reserve(rows);
    }

    void push(const ExplodedRow& row) override {
        CountingSink::push(row);
        content_.push_back(row.content_type_id);
        reviewer_.push_back(row.from_member_id);
        cycle_.push_back(cycle_days(row.cycle));
        id_1_.push_back(row.id_1);
        id_2_.push_back(row.id_2);
        member_1_.push_back(row.to_member_id_1);
        member_2_.push_back(row.to_member_id_2);
        const double w[12] = {row.skill_reviewer_weight,     row.skill_spread_weight,
                              row.skill_expectation_weight,  row.skill_increment,
                              row.teamwork_reviewer_weight,  row.teamwork_spread_weight,
                              row.teamwork_expectation_weight, row.teamwork_increment,
                              row.aggregate_reviewer_weight, row.aggregate_spread_weight,
                              row.aggregate_expectation_weight, row.aggregate_increment};
        for (int k = 0; k < 12; ++k) weights_[k].push_back(w[k]);
    }

    OutputBatch take() {
        std::vector<std::int64_t> row(static_cast<std::size_t>(rows()));
        for (std::size_t i = 0; i < row.size(); ++i) row[i] = static_cast<std::int64_t>(i);
        OutputBatch batch;
        batch.add("row", std::move(row));
        batch.add("content_type_id", std::move(content_));
        batch.add("from_member_id", std::move(reviewer_));
        batch.add_dates("cycle", std::move(cycle_));
        batch.add("id_1", std::move(id_1_));
        batch.add("id_2", std::move(id_2_));
        batch.add("to_member_id_1", std::move(member_1_));
        batch.add("to_member_id_2", std::move(member_2_));
        static constexpr const char* names[12] = {
            "skill_reviewer_weight",     "skill_spread_weight",     "skill_expectation_weight",
            "skill_increment",           "teamwork_reviewer_weight", "teamwork_spread_weight",
            "teamwork_expectation_weight", "teamwork_increment",    "aggregate_reviewer_weight",
            "aggregate_spread_weight",   "aggregate_expectation_weight", "aggregate_increment"};
        for (int k = 0; k < 12; ++k) batch.add(names[k], std::move(weights_[k]));
        return batch;
    }

private:
    // The cycles of a date are few and repeat from row to row.
    std::int32_t cycle_days(Date cycle) noexcept {
        if (!(cycle == last_cycle_) || !have_cycle_) {
            last_cycle_ = cycle;
            last_days_ = days_of_date(cycle);
            have_cycle_ = true;
        }
        return last_days_;
    }

    std::vector<std::int64_t> content_, reviewer_, id_1_, id_2_, member_1_, member_2_;
    std::vector<std::int32_t> cycle_;
    std::vector<double> weights_[12];
    Date last_cycle_{};
    std::int32_t last_days_ = 0;
    bool have_cycle_ = false;
};

}  // namespace

Problem read_reviews(const BatchView& batch, Date date, std::vector<Review>& out) {
    ColumnView cycle, content, reviewer, member, id, skill, teamwork, aggregate;
    for (auto [name, want, view] : {std::tuple{"cycle", Want::date32, &cycle},
                                    std::tuple{"content_type_id", Want::integer, &content},
                                    std::tuple{"from_member_id", Want::integer, &reviewer},
                                    std::tuple{"to_member_id", Want::integer, &member},
                                    std::tuple{"id", Want::integer, &id},
                                    std::tuple{"skill", Want::float64, &skill},
                                    std::tuple{"teamwork", Want::float64, &teamwork},
                                    std::tuple{"aggregate", Want::float64, &aggregate}}) {
        if (Problem p = batch.column(name, want, *view)) return p;
    }
    std::vector<std::uint32_t> ids[4];
    const ColumnView* id_columns[4] = {&content, &reviewer, &member, &id};
    for (int k = 0; k < 4; ++k) {
        if (Problem p = read_ids(*id_columns[k], ids[k])) return p;
    }
    const std::size_t n = static_cast<std::size_t>(batch.rows());
    out.resize(n);
    std::int32_t last_days = 0;
    Date last_cycle = date_of_days(0);
    for (std::size_t i = 0; i < n; ++i) {
        const std::int32_t days = cycle.date32(static_cast<std::int64_t>(i));
        if (days != last_days) {
            last_days = days;
            last_cycle = date_of_days(days);
        }
        Review& r = out[i];
        r.date = date;
        r.cycle = last_cycle;
        r.content_type_id = ids[0][i];
        r.from_member_id = ids[1][i];
        r.to_member_id = ids[2][i];
        r.id = ids[3][i];
        r.skill = skill.float64(static_cast<std::int64_t>(i));
        r.teamwork = teamwork.float64(static_cast<std::int64_t>(i));
        r.aggregate = aggregate.float64(static_cast<std::int64_t>(i));
    }
    return Problem{};
}

Problem read_members(const BatchView& batch, std::vector<std::uint32_t>& out) {
    ColumnView member;
    if (Problem p = batch.column("to_member_id", Want::integer, member)) return p;
    return read_ids(member, out);
}

Problem read_scores(const BatchView& batch, peerrank::ScoreTable& out) {
    std::vector<std::uint32_t> members;
    if (Problem p = read_members(batch, members)) return p;
    ColumnView skill, teamwork, aggregate;
    if (Problem p = batch.column("skill", Want::float64, skill)) return p;
    if (Problem p = batch.column("teamwork", Want::float64, teamwork)) return p;
    if (Problem p = batch.column("aggregate", Want::float64, aggregate)) return p;
    for (std::size_t i = 0; i < members.size(); ++i) {
        const auto at = static_cast<std::int64_t>(i);
        PeerRankScoreData record;
        record.to_member_id = members[i];
        record.skill = skill.float64(at);
        record.teamwork = teamwork.float64(at);
        record.aggregate = aggregate.float64(at);
        out.store(members[i], std::move(record));
    }
    return Problem{};
}

std::uint32_t ColumnarEngine::index_of(std::uint32_t member) {
    auto [it, inserted] = index_.try_emplace(member, static_cast<std::uint32_t>(ids_.size()));
    if (inserted) ids_.push_back(member);
    return it->second;
}

DateColumns ColumnarEngine::pair_date(std::span<const Review> reviews, Date date, bool exploded,
                                      unsigned dead_mask) {
    DateColumns out;
    std::optional<ColumnSink> columns;
    CountingSink counter(dead_mask);
    peerrank::RowSink* sink = &counter;
    if (exploded) sink = &columns.emplace(dead_mask);
    out.pending = engine_.pair_date(reviews, date, *sink);
    const CountingSink& counted = exploded ? static_cast<const CountingSink&>(*columns) : counter;
    out.pairs = counted.rows();
    out.dead_pairs = counted.dead_pairs();
    if (exploded) out.rows = columns->take();

    const std::size_t k = out.pending.size();
    std::size_t n_changes = 0;
    for (const PeerRankScoreData& r : out.pending) n_changes += r.deltas.size();
    std::vector<std::int64_t> index(k), member(k), count(k);
    std::vector<double> skill(k), teamwork(k), aggregate(k);
    std::vector<std::int64_t> owner(n_changes), position(n_changes), review(n_changes);
    std::vector<double> c_skill(n_changes), c_teamwork(n_changes), c_aggregate(n_changes);
    std::size_t c = 0;
    for (std::size_t i = 0; i < k; ++i) {
        const PeerRankScoreData& r = out.pending[i];
        index[i] = index_of(r.to_member_id);
        member[i] = r.to_member_id;
        skill[i] = r.skill;
        teamwork[i] = r.teamwork;
        aggregate[i] = r.aggregate;
        count[i] = static_cast<std::int64_t>(r.deltas.size());
        for (std::size_t p = 0; p < r.deltas.size(); ++p, ++c) {
            const PeerRankScoreDeltaData& d = r.deltas[p];
            owner[c] = r.to_member_id;
            position[c] = static_cast<std::int64_t>(p);
            review[c] = d.survey_request_id;
            c_skill[c] = d.skill;
            c_teamwork[c] = d.teamwork;
            c_aggregate[c] = d.aggregate;
        }
    }
    out.records.add("index", std::move(index));
    out.records.add("to_member_id", std::move(member));
    out.records.add("skill", std::move(skill));
    out.records.add("teamwork", std::move(teamwork));
    out.records.add("aggregate", std::move(aggregate));
    out.records.add("changes", std::move(count));
    out.changes.add("to_member_id", std::move(owner));
    out.changes.add("position", std::move(position));
    out.changes.add("survey_request_id", std::move(review));
    out.changes.add("skill", std::move(c_skill));
    out.changes.add("teamwork", std::move(c_teamwork));
    out.changes.add("aggregate", std::move(c_aggregate));
    return out;
}

void ColumnarEngine::apply(DateColumns& date) { engine_.apply(std::move(date.pending)); }

}  // namespace velkor::columnar
