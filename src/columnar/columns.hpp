// Columns in and out through the Arrow C data interface, without Python.
//
// BatchView reads a struct array (a record batch) that another library
// exported: it checks the layout of every column it is asked for and reads
// its values in place.  OutputBatch owns columns that the replay made and
// exports them as a struct array whose buffers stay alive, shared, until the
// last consumer releases its struct.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "columnar/arrow_c.hpp"

namespace velkor::columnar {

// What is wrong with a batch or a column: its type (a TypeError) or its
// values (a ValueError); `none` when nothing is.
struct Problem {
    enum class Kind { none, type, value };
    Kind kind = Kind::none;
    std::string text;

    explicit operator bool() const noexcept { return kind != Kind::none; }
    static Problem of_type(std::string text) { return {Kind::type, std::move(text)}; }
    static Problem of_value(std::string text) { return {Kind::value, std::move(text)}; }
};

// The value types the replay reads.
enum class Want { integer, date32, float64 };

// One column of a batch, checked: `values` points at the first value of the
// batch's first row, `format` is the Arrow format of its values.
struct ColumnView {
    std::string_view name;
    std::string_view format;
    const void* values = nullptr;
    std::int64_t length = 0;

    // An integer column's value at row i, widened (formats i, l, I, L).
    std::int64_t integer(std::int64_t i) const noexcept;
    // For L: whether the value at row i exceeds the range of int64.
    bool above_int64(std::int64_t i) const noexcept;
    std::int32_t date32(std::int64_t i) const noexcept { return static_cast<const std::int32_t*>(values)[i]; }
    double float64(std::int64_t i) const noexcept { return static_cast<const double*>(values)[i]; }
};

class BatchView {
public:
    // Checks the outer layout: a struct array of as many children as its
    // schema, without nulls of its own.
    Problem open(const ArrowSchema& schema, const ArrowArray& array);

    std::int64_t rows() const noexcept { return rows_; }

    // The column `name` of the kind wanted, without nulls, with a value for
    // every row.
    Problem column(std::string_view name, Want want, ColumnView& out) const;

private:
    const ArrowSchema* schema_ = nullptr;
    const ArrowArray* array_ = nullptr;
    std::int64_t rows_ = 0;
};

// Ids of the engine (0 to 4294967295) from an integer column; a value
// outside that range is a problem.
Problem read_ids(const ColumnView& column, std::vector<std::uint32_t>& out);

class OutputBatch {
public:
    void add(std::string name, std::vector<std::int64_t> values);
    void add(std::string name, std::vector<double> values);
    void add_dates(std::string name, std::vector<std::int32_t> values);

    std::int64_t rows() const noexcept { return rows_; }
    std::size_t columns() const noexcept { return columns_ ? columns_->size() : 0; }

    // Fills both structs (each released on its own, in any order): the
    // schema of a struct of the columns and the array that holds them.  The
    // buffers are shared, not copied; the batch may be exported again.
    void export_to(ArrowSchema* schema, ArrowArray* array) const;

    struct Column {
        std::string name;
        const char* format;
        std::vector<std::int64_t> integers;
        std::vector<double> floats;
        std::vector<std::int32_t> dates;
        const void* data() const noexcept;
    };

private:
    void push(Column column, std::size_t length);
    std::shared_ptr<std::vector<Column>> columns_;
    std::int64_t rows_ = -1;
};

}  // namespace velkor::columnar
