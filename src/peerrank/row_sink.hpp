// Where the pairing of a date delivers its rows, one at a time, in row order.
#pragma once

#include <cstddef>
#include <vector>

#include "../row/exploded_row.hpp"

namespace velkor::peerrank {

class RowSink {
public:
    virtual ~RowSink() = default;
    // Called once, before the first row, with the number of rows to come.
    virtual void reserve(std::size_t rows) = 0;
    virtual void push(const ExplodedRow& row) = 0;
};

// Collects the rows into a vector (tests and native benchmarks).
class VectorRowSink final : public RowSink {
public:
    void reserve(std::size_t rows) override { rows_.reserve(rows); }
    void push(const ExplodedRow& row) override { rows_.push_back(row); }
    std::vector<ExplodedRow>& rows() noexcept { return rows_; }

private:
    std::vector<ExplodedRow> rows_;
};

}  // namespace velkor::peerrank
