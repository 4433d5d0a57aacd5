#include "columnar/columns.hpp"

#include <limits>
#include <utility>

#include "messages.hpp"
#include "panic.hpp"

namespace velkor::columnar {

namespace {

bool bit_set(const void* bitmap, std::int64_t i) noexcept {
    return (static_cast<const std::uint8_t*>(bitmap)[i >> 3] >> (i & 7)) & 1;
}

// Whether any of `length` entries from `start` of an array is null.
bool has_nulls(const ArrowArray& a, std::int64_t start, std::int64_t length) noexcept {
    if (a.null_count == 0 || length == 0) return false;
    if (a.n_buffers < 1 || a.buffers == nullptr || a.buffers[0] == nullptr) return a.null_count > 0;
    for (std::int64_t i = start; i < start + length; ++i) {
        if (!bit_set(a.buffers[0], i)) return true;
    }
    return false;
}

bool wants(Want want, std::string_view format) noexcept {
    switch (want) {
        case Want::integer: return format == "i" || format == "l" || format == "I" || format == "L";
        case Want::date32: return format == "tdD";
        case Want::float64: return format == "g";
    }
    return false;
}

const char* wanted(Want want) noexcept {
    switch (want) {
        case Want::integer: return msg::arrow_want_integer;
        case Want::date32: return msg::arrow_want_date32;
        case Want::float64: return msg::arrow_want_float64;
    }
    return "";
}

std::size_t width(std::string_view format) noexcept {
    if (format == "l" || format == "L" || format == "g") return 8;
    return 4;
}

std::string about(const char* head, std::string_view name, const char* tail) {
    std::string text(head);
    text.append(name);
    text.append(tail);
    return text;
}

}  // namespace

std::int64_t ColumnView::integer(std::int64_t i) const noexcept {
    if (format == "i") return static_cast<const std::int32_t*>(values)[i];
    if (format == "I") return static_cast<const std::uint32_t*>(values)[i];
    if (format == "l") return static_cast<const std::int64_t*>(values)[i];
    return static_cast<std::int64_t>(static_cast<const std::uint64_t*>(values)[i]);
}

bool ColumnView::above_int64(std::int64_t i) const noexcept {
    return format == "L" &&
           static_cast<const std::uint64_t*>(values)[i] >
               static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
}

Problem BatchView::open(const ArrowSchema& schema, const ArrowArray& array) {
    if (schema.release == nullptr || array.release == nullptr) return Problem::of_value(msg::arrow_released);
    const std::string_view format = schema.format != nullptr ? schema.format : "";
    if (format != "+s") return Problem::of_type(about(msg::arrow_not_struct, format, msg::quote));
    if (schema.n_children != array.n_children || schema.n_children < 0 ||
        (schema.n_children > 0 && (schema.children == nullptr || array.children == nullptr))) {
        return Problem::of_value(msg::arrow_children_differ);
    }
    if (array.length < 0 || array.offset < 0) return Problem::of_value(msg::arrow_struct_short);
    if (has_nulls(array, array.offset, array.length)) return Problem::of_value(msg::arrow_struct_nulls);
    schema_ = &schema;
    array_ = &array;
    rows_ = array.length;
    return Problem{};
}

Problem BatchView::column(std::string_view name, Want want, ColumnView& out) const {
    for (std::int64_t k = 0; k < schema_->n_children; ++k) {
        const ArrowSchema* field = schema_->children[k];
        const ArrowArray* child = array_->children[k];
        if (field == nullptr || child == nullptr) return Problem::of_value(msg::arrow_children_differ);
        if (field->name == nullptr || name != field->name) continue;
        const std::string_view format = field->format != nullptr ? field->format : "";
        if (field->dictionary != nullptr) return Problem::of_type(about(msg::arrow_column, name, msg::arrow_dictionary));
        if (!wants(want, format)) {
            std::string text = about(msg::arrow_column, name, msg::arrow_of_format);
            text.append(format);
            text.append(msg::arrow_not);
            text.append(wanted(want));
            return Problem::of_type(std::move(text));
        }
        // Row i of the batch is element (batch offset + i) of the child.
        const std::int64_t start = child->offset + array_->offset;
        if (child->offset < 0 || child->length < array_->offset + rows_) {
            return Problem::of_value(about(msg::arrow_column, name, msg::arrow_short));
        }
        if (has_nulls(*child, start, rows_)) return Problem::of_value(about(msg::arrow_column, name, msg::arrow_nulls));
        if (child->n_buffers != 2 || child->buffers == nullptr || (rows_ > 0 && child->buffers[1] == nullptr)) {
            return Problem::of_value(about(msg::arrow_column, name, msg::arrow_no_values));
        }
        out.name = field->name;
        out.format = format;
        out.length = rows_;
        out.values = rows_ > 0 ? static_cast<const char*>(child->buffers[1]) + start * width(format) : nullptr;
        return Problem{};
    }
    return Problem::of_value(about(msg::arrow_no_column, name, msg::quote));
}

Problem read_ids(const ColumnView& column, std::vector<std::uint32_t>& out) {
    out.resize(static_cast<std::size_t>(column.length));
    for (std::int64_t i = 0; i < column.length; ++i) {
        const std::int64_t v = column.integer(i);
        if (column.above_int64(i) || v < 0 || v > std::int64_t{0xffffffff}) {
            std::string text = about(msg::arrow_column, column.name, msg::arrow_holds);
            text.append(column.above_int64(i) ? std::to_string(static_cast<std::uint64_t>(v)) : std::to_string(v));
            text.append(msg::arrow_id_range);
            return Problem::of_value(std::move(text));
        }
        out[static_cast<std::size_t>(i)] = static_cast<std::uint32_t>(v);
    }
    return Problem{};
}

// ------------------------------------------------------------------ export

const void* OutputBatch::Column::data() const noexcept {
    if (!integers.empty()) return integers.data();
    if (!floats.empty()) return floats.data();
    if (!dates.empty()) return dates.data();
    // An empty column still points at memory: some consumers read the
    // pointer of a buffer of no values.
    alignas(64) static const std::int64_t none[1] = {0};
    return none;
}

void OutputBatch::push(Column column, std::size_t length) {
    if (rows_ < 0) rows_ = static_cast<std::int64_t>(length);
    if (static_cast<std::int64_t>(length) != rows_) {
        panic(msg::columnar_lengths_differ);
    }
    if (!columns_) columns_ = std::make_shared<std::vector<Column>>();
    columns_->push_back(std::move(column));
}

void OutputBatch::add(std::string name, std::vector<std::int64_t> values) {
    const std::size_t n = values.size();
    push(Column{std::move(name), "l", std::move(values), {}, {}}, n);
}

void OutputBatch::add(std::string name, std::vector<double> values) {
    const std::size_t n = values.size();
    push(Column{std::move(name), "g", {}, std::move(values), {}}, n);
}

void OutputBatch::add_dates(std::string name, std::vector<std::int32_t> values) {
    const std::size_t n = values.size();
    push(Column{std::move(name), "tdD", {}, {}, std::move(values)}, n);
}

namespace {

using Shared = std::shared_ptr<std::vector<OutputBatch::Column>>;

// What an exported array owns: its share of the columns and its own slots.
struct ArrayOwner {
    Shared columns;
    const void* buffers[2] = {nullptr, nullptr};
    std::vector<ArrowArray*> children;
};

void release_array(ArrowArray* array) noexcept {
    auto* owner = static_cast<ArrayOwner*>(array->private_data);
    for (ArrowArray* child : owner->children) {
        if (child->release != nullptr) child->release(child);
        delete child;
    }
    delete owner;
    array->release = nullptr;
}

struct SchemaOwner {
    std::string name;
    std::vector<ArrowSchema*> children;
};

void release_schema(ArrowSchema* schema) noexcept {
    auto* owner = static_cast<SchemaOwner*>(schema->private_data);
    for (ArrowSchema* child : owner->children) {
        if (child->release != nullptr) child->release(child);
        delete child;
    }
    delete owner;
    schema->release = nullptr;
}

}  // namespace

void OutputBatch::export_to(ArrowSchema* schema, ArrowArray* array) const {
    const Shared columns = columns_ ? columns_ : std::make_shared<std::vector<Column>>();
    const std::int64_t rows = rows_ < 0 ? 0 : rows_;
    const std::size_t n = columns->size();

    auto schema_owner = std::make_unique<SchemaOwner>();
    auto array_owner = std::make_unique<ArrayOwner>();
    schema_owner->children.reserve(n);
    array_owner->children.reserve(n);
    array_owner->columns = columns;
    try {
        for (const Column& column : *columns) {
            auto field_owner = std::make_unique<SchemaOwner>();
            field_owner->name = column.name;
            auto field = std::make_unique<ArrowSchema>();
            *field = ArrowSchema{column.format, nullptr, nullptr, ARROW_FLAG_NULLABLE, 0, nullptr, nullptr,
                                 release_schema, field_owner.get()};
            field->name = field_owner->name.c_str();
            field_owner.release();
            schema_owner->children.push_back(field.release());

            auto values_owner = std::make_unique<ArrayOwner>();
            values_owner->columns = columns;
            values_owner->buffers[1] = column.data();
            auto child = std::make_unique<ArrowArray>();
            *child = ArrowArray{rows, 0, 0, 2, 0, values_owner->buffers, nullptr, nullptr, release_array,
                                values_owner.get()};
            values_owner.release();
            array_owner->children.push_back(child.release());
        }
    } catch (...) {
        ArrowSchema partial_schema{};
        partial_schema.private_data = schema_owner.release();
        release_schema(&partial_schema);
        ArrowArray partial_array{};
        partial_array.private_data = array_owner.release();
        release_array(&partial_array);
        throw;
    }
    *schema = ArrowSchema{"+s", "", nullptr, 0, static_cast<std::int64_t>(n), schema_owner->children.data(),
                          nullptr, release_schema, schema_owner.get()};
    *array = ArrowArray{rows, 0, 0, 1, static_cast<std::int64_t>(n), array_owner->buffers,
                        array_owner->children.data(), nullptr, release_array, array_owner.get()};
    schema_owner.release();
    array_owner.release();
}

}  // namespace velkor::columnar
