#include <gtest/gtest.h>

#include <cstdint>
#include <cmath>
#include <cstring>
#include <vector>

#include "columnar/columns.hpp"
#include "columnar/days.hpp"
#include "columnar/replay_engine.hpp"

namespace velkor::columnar {
namespace {

TEST(Days, KnownDatesBothWays) {
    EXPECT_EQ(days_of_date(Date{1970, 1, 1}), 0);
    EXPECT_EQ(days_of_date(Date{2024, 2, 29}), 19782);
    EXPECT_EQ(days_of_date(Date{1, 1, 1}), -719162);
    EXPECT_EQ(days_of_date(Date{9999, 12, 31}), 2932896);
    EXPECT_EQ(days_of_date(Date{1969, 12, 31}), -1);
    EXPECT_TRUE((date_of_days(19782) == Date{2024, 2, 29}));
    EXPECT_TRUE((date_of_days(-1) == Date{1969, 12, 31}));
}

TEST(Days, EveryDayOfTenThousandYearsRoundTrips) {
    Date previous = date_of_days(-719163);
    for (std::int32_t d = -719162; d <= 2932896; ++d) {
        const Date date = date_of_days(d);
        ASSERT_EQ(days_of_date(date), d);
        // Each day follows the one before it.
        const bool next_day = date.year == previous.year && date.month == previous.month && date.day == previous.day + 1;
        const bool next_month = date.day == 1 && ((date.year == previous.year && date.month == previous.month + 1) ||
                                                  (date.year == previous.year + 1 && date.month == 1 && previous.month == 12));
        ASSERT_TRUE(next_day || next_month) << d;
        previous = date;
    }
}

// A hand-made struct array of one float64 column, with room to break it.
struct HandMade {
    std::vector<double> values{1.0, 2.0, 3.0, 4.0};
    std::uint8_t validity[1] = {0x0f};
    const void* child_buffers[2] = {nullptr, values.data()};
    const void* parent_buffers[1] = {nullptr};
    ArrowSchema field{"g", "skill", nullptr, ARROW_FLAG_NULLABLE, 0, nullptr, nullptr, +[](ArrowSchema*) {}, nullptr};
    ArrowSchema* fields[1] = {&field};
    ArrowSchema schema{"+s", "", nullptr, 0, 1, fields, nullptr, +[](ArrowSchema*) {}, nullptr};
    ArrowArray child{4, 0, 0, 2, 0, child_buffers, nullptr, nullptr, +[](ArrowArray*) {}, nullptr};
    ArrowArray* children[1] = {&child};
    ArrowArray array{4, 0, 0, 1, 1, parent_buffers, children, nullptr, +[](ArrowArray*) {}, nullptr};

    Problem read(ColumnView& out) {
        BatchView view;
        if (Problem p = view.open(schema, array)) return p;
        return view.column("skill", Want::float64, out);
    }
};

TEST(BatchView, OffsetsOfTheBatchAndTheColumnAddUp) {
    HandMade h;
    h.array.offset = 1;
    h.array.length = 2;
    h.child.offset = 1;
    ColumnView column;
    ASSERT_FALSE(h.read(column));
    EXPECT_EQ(column.length, 2);
    EXPECT_EQ(column.float64(0), 3.0);
    EXPECT_EQ(column.float64(1), 4.0);
}

TEST(BatchView, AnUnknownNullCountIsCountedFromTheBitmap) {
    HandMade h;
    h.child.null_count = -1;
    h.child_buffers[0] = h.validity;
    ColumnView column;
    EXPECT_FALSE(h.read(column));
    h.validity[0] = 0x07;  // the fourth value is null
    Problem p = h.read(column);
    EXPECT_EQ(p.kind, Problem::Kind::value);
    EXPECT_EQ(p.text, "column 'skill' holds nulls");
    // Outside the batch's rows a null does not count.
    h.array.length = 3;
    EXPECT_FALSE(h.read(column));
}

TEST(BatchView, MalformedLayoutsAreProblems) {
    {
        HandMade h;
        h.child.length = 3;
        ColumnView column;
        EXPECT_EQ(h.read(column).text, "column 'skill' holds fewer values than the batch has rows");
    }
    {
        HandMade h;
        h.child_buffers[1] = nullptr;
        ColumnView column;
        EXPECT_EQ(h.read(column).text, "column 'skill' has no buffer of values");
    }
    {
        HandMade h;
        h.field.format = "f";
        ColumnView column;
        const Problem p = h.read(column);
        EXPECT_EQ(p.kind, Problem::Kind::type);
        EXPECT_EQ(p.text, "column 'skill' is of Arrow format 'f', not float64");
    }
    {
        HandMade h;
        h.array.n_children = 0;
        ColumnView column;
        EXPECT_EQ(h.read(column).text, "the Arrow schema and array differ in their number of columns");
    }
    {
        HandMade h;
        h.array.release = nullptr;
        ColumnView column;
        EXPECT_EQ(h.read(column).text, "the Arrow array or schema was already released");
    }
}

TEST(ReadIds, TheRangeOfTheEngine) {
    const std::vector<std::int64_t> values{0, 4294967295, 4294967296};
    ColumnView column{"id", "l", values.data(), 2};
    std::vector<std::uint32_t> ids;
    EXPECT_FALSE(read_ids(column, ids));
    EXPECT_EQ(ids, (std::vector<std::uint32_t>{0, 4294967295u}));
    column.length = 3;
    EXPECT_EQ(read_ids(column, ids).text, "column 'id' holds 4294967296, outside 0 to 4294967295");
}

TEST(OutputBatch, ChildrenMovedOutAreReleasedOnTheirOwn) {
    OutputBatch batch;
    batch.add("a", std::vector<std::int64_t>{1, 2, 3});
    batch.add("b", std::vector<double>{-0.0, 0.5, 1.0});
    ArrowSchema schema;
    ArrowArray array;
    batch.export_to(&schema, &array);
    ASSERT_EQ(array.n_children, 2);
    EXPECT_STREQ(schema.children[1]->name, "b");
    EXPECT_STREQ(schema.children[1]->format, "g");
    // A consumer takes the second column and lets the rest go: the column's
    // buffers stay alive until its own release.
    ArrowArray moved = *array.children[1];
    array.children[1]->release = nullptr;
    array.release(&array);
    schema.release(&schema);
    EXPECT_EQ(array.release, nullptr);
    const double* values = static_cast<const double*>(moved.buffers[1]);
    EXPECT_TRUE(std::signbit(values[0]));
    EXPECT_EQ(values[2], 1.0);
    moved.release(&moved);
    EXPECT_EQ(moved.release, nullptr);
}

TEST(ColumnarEngine, WorkedExampleAndNoRowsUnlessAsked) {
    peerrank::ScoreTable table;
    table.store(1, PeerRankScoreData{1, {}, 50.0, 0.0, 0.0, {}});
    table.store(2, PeerRankScoreData{2, {}, 55.0, 0.0, 0.0, {}});
    table.store(3, PeerRankScoreData{3, {}, 45.0, 0.0, 0.0, {}});
    ColumnarEngine engine(std::move(table), peerrank::Bounds{0.0, 100.0, 0.0, 0.0, 0.0, 0.0});
    const Date day{2024, 5, 1};
    const std::vector<Review> reviews{{day, day, 7, 1, 2, 10, 80.0, 1.0, 1.0}, {day, day, 7, 1, 3, 11, 60.0, 1.0, 1.0}};
    DateColumns out = engine.pair_date(reviews, day, false, dead_mask_all);
    EXPECT_FALSE(out.rows.has_value());
    EXPECT_EQ(out.pairs, 1);
    EXPECT_EQ(out.dead_pairs, 0);
    EXPECT_EQ(out.records.rows(), 2);
    EXPECT_EQ(out.changes.rows(), 2);
    engine.apply(out);
    EXPECT_EQ(engine.members(), (std::vector<std::uint32_t>{2, 3}));
    DateColumns again = engine.pair_date(reviews, day, true, 2);
    ASSERT_TRUE(again.rows.has_value());
    EXPECT_EQ(again.rows->rows(), 1);
    EXPECT_EQ(again.rows->columns(), 20u);
    EXPECT_EQ(again.dead_pairs, 1);  // equal teamwork ratings: no weight there
}

}  // namespace
}  // namespace velkor::columnar
