/*
 * Checks the path from CSV text to a typed Frame, on through filters and profile reports, to a
 * rendered table or an Arrow export; the last test covers the category filter for span exporters.
 * Most cases parse a short CSV with read, run one query and compare the result as texts through
 * rows_of. The report tests share kProfile, which profile() parses and extends with the "dur"
 * column that the duration reports need. Refusals are compared by their exact message, so
 * rewording an error breaks tests here.
 */
#include <gtest/gtest.h>

#include "base/debug.h"
#include "telemetry/exporter_filter.h"
#include "telemetry/frame/arrow_c.h"
#include "telemetry/frame/csv_read.h"
#include "telemetry/frame/profile_reports.h"
#include "telemetry/frame/render.h"
#include "telemetry_test_support.h"

namespace telemetry::frame {
namespace {

// Each column's values as texts, "null" for a missing one.
std::vector<std::vector<std::string>> rows_of(const Frame& frame) {
  std::vector<std::vector<std::string>> rows(frame.height());
  for (size_t r = 0; r < frame.height(); ++r) {
    for (const Column& column : frame.columns()) rows[r].push_back(value_text(*column.data, r).value_or("null"));
  }
  return rows;
}

std::vector<std::string> names_of(const Frame& frame) {
  std::vector<std::string> names;
  for (const Column& column : frame.columns()) names.push_back(column.name);
  return names;
}

// Unwraps at once, so it suits valid input; the tests of refused input call read_csv and look at
// error().
Frame read(std::string_view text, CsvOptions options = {}) { return read_csv(text, options).value(); }

TEST(FrameCsv, QuotedFieldsKeepCommasQuotesAndLineBreaksAndEmptyFieldsAreMissing) {
  const Frame frame = read("name,x\n\"a, \"\"b\"\"\nc\",1\n,\nplain,3\n");
  EXPECT_EQ(names_of(frame), (std::vector<std::string>{"name", "x"}));
  // The record holding a lone comma gives two missing values, and the gap in x does not keep that
  // column from being Int64.
  EXPECT_EQ(rows_of(frame),
            (std::vector<std::vector<std::string>>{{"a, \"b\"\nc", "1"}, {"null", "null"}, {"plain", "3"}}));
  EXPECT_EQ(frame.data("x").type, ColumnType::Int64);
  EXPECT_EQ(frame.data("x").null_count, 1u);
}

TEST(FrameCsv, TypesAreInferredFromTheFirstRowsOrGiven) {
  struct Case {
    std::string values;  // one column, one value per line
    ColumnType inferred;
  };
  // One fraction turns the column into Float64 and one word turns it into String. A column without
  // values falls back to Int64, and an id of digits with leading zeros counts as a number too,
  // which would lose the zeros.
  const Case cases[] = {
      {"1\n-2\n", ColumnType::Int64}, {"1\n2.5\n", ColumnType::Float64},         {"1\nx\n", ColumnType::String},
      {"\n\n", ColumnType::Int64},    {"0000000000000102\n", ColumnType::Int64},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read("v\n" + c.values).data("v").type, c.inferred) << c.values;
  }
  CsvOptions ids;
  // A given type replaces inference, so the id keeps its sixteen characters.
  ids.column_types.emplace("v", ColumnType::String);
  EXPECT_EQ(rows_of(read("v\n0000000000000102\n", ids)), (std::vector<std::vector<std::string>>{{"0000000000000102"}}));
}

TEST(FrameCsv, RefusesValuesBeyondTheInferredTypeAndRaggedRecords) {
  CsvOptions options;
  // Inference sees just the 1 and settles on Int64, so the x after it can't be parsed. The header
  // counts as record 1, which makes x record 3.
  options.infer_rows = 1;
  EXPECT_EQ(read_csv("v\n1\nx\n", options).error(), "could not parse \"x\" as i64 in column \"v\" (record 3)");
  EXPECT_EQ(read_csv("a,b\n1\n", {}).error(), "record 2 has 1 fields, the header 2");
  EXPECT_EQ(read_csv("a\n\"open\n", {}).error(), "a quoted field is not closed");
  EXPECT_EQ(read_csv("", {}).error(), "empty CSV: no header");
}

TEST(FrameFilter, NumbersMatchTheirDecimalTextAndMissingValuesNothing) {
  const Frame frame = read("cat,pe_index\nnpu,3\nRuntime,\nnpu,4\n");
  // The Runtime row has an empty pe_index: no number matches it, and filter_null finds it instead.
  EXPECT_EQ(filter_equal(frame, "pe_index", "3").value().height(), 1u);
  EXPECT_EQ(filter_equal(frame, "cat", "npu").value().height(), 2u);
  EXPECT_EQ(filter_equal(frame, "CAT", "npu").error(), "column \"CAT\" not found");
  EXPECT_EQ(filter_null(frame, "pe_index", true).value().height(), 1u);
}

// Spans of one profile: an execution (span 10) with an instruction, a task and a load inside,
// another (span 20) whose inner spans overlap, one (span 30) with only a store inside, and
// runtime spans.
constexpr std::string_view kProfile =
    "trace_id,parent_span_id,span_id,start,end,cat,name,thread.id,pe_index,execution_index,"
    "instruction_index,operator_index\n"
    "t,0,10,0,1000,npu,Execution,1,0,0,,\n"
    "t,10,11,0,300,npu,conv,1,0,0,0,\n"
    "t,10,12,300,500,npu,Task,1,0,0,,\n"
    "t,10,13,500,900,npu,Load,1,0,0,,\n"
    "t,0,20,0,100,npu,Execution,1,1,1,,\n"
    "t,20,21,0,100,npu,conv,1,1,1,1,\n"
    "t,20,22,0,100,npu,relu,1,1,1,2,\n"
    "t,0,30,0,100,npu,Execution,1,2,2,,\n"
    "t,30,31,0,50,npu,Store,1,2,2,,\n"
    "t,0,40,0,7000,Runtime,Inference,5,,,,\n"
    "t,40,41,0,10,Runtime,matmul,5,,,,0\n"
    "t,40,42,0,10,npu,task,5,,,,3\n";

Frame profile() {
  CsvOptions options;
  // Span ids such as 10 are all digits and would be inferred as Int64; the given types keep them
  // as text.
  for (const char* id : {"trace_id", "parent_span_id", "span_id"}) options.column_types.emplace(id, ColumnType::String);
  return with_duration(read(kProfile, options)).value();
}

TEST(FrameReports, NpuOperatorsAverageByNameWithoutTasksLoadsAndStores) {
  // Execution averages (1000 + 100 + 100) / 3 = 400 and conv (300 + 100) / 2 = 200. The names left
  // out are matched with their case: Task, Load and Store go, while the lower-case "task" of span
  // 42 stays. Rows come with the highest average first.
  const Frame table = npu_operators(profile()).value();
  EXPECT_EQ(names_of(table), (std::vector<std::string>{"name", "average_elapsed (ns)", "count"}));
  EXPECT_EQ(rows_of(table),
            (std::vector<std::vector<std::string>>{
                {"Execution", "400.0", "3"}, {"conv", "200.0", "2"}, {"relu", "100.0", "1"}, {"task", "10.0", "1"}}));
}

TEST(FrameReports, NpuExecutionsJoinTheEnclosingSpanWithItsInnerSpans) {
  // For span 10 the run time is conv 300 + Task 200 = 500, without the Load of 400, and the wait
  // is 1000 - 500. For span 20 it is 100 + 100 = 200 against a total of 100. Span 42 has the
  // category npu, but its parent is no npu execution, so it adds no row.
  const Frame table = npu_executions(profile()).value();
  EXPECT_EQ(names_of(table), (std::vector<std::string>{"trace_id", "span_id", "pe_index", "execution_index",
                                                       "NPU Total", "NPU Run", "NPU IoWait"}));
  // Span 30 holds only a store; span 20's inner spans overlap, so its wait is negative.
  EXPECT_EQ(rows_of(table), (std::vector<std::vector<std::string>>{{"t", "10", "0", "0", "1000", "500", "500"},
                                                                   {"t", "20", "1", "1", "100", "200", "-100"}}));
}

// Durations beyond 2^53 ns stay exact, and sums beyond 64 bits are refused.
TEST(FrameReports, NpuExecutionsSumWholeNanosecondsExactly) {
  CsvOptions options;
  for (const char* id : {"trace_id", "parent_span_id", "span_id"}) options.column_types.emplace(id, ColumnType::String);
  // Puts the header line of kProfile, line break included, before the given rows. The result is
  // returned unopened so that callers can check either its value or its error.
  const auto executions = [&](std::string_view rows) {
    return npu_executions(
        with_duration(read(std::string(kProfile.substr(0, kProfile.find('\n') + 1)) + std::string(rows), options))
            .value());
  };
  // 2^53 + 3 for the execution, 2^53 + 1 and 1 inside it.
  EXPECT_EQ(
      rows_of(executions("t,0,10,0,9007199254740995,npu,Execution,1,0,0,,\n"
                         "t,10,11,0,9007199254740993,npu,conv,1,0,0,0,\n"
                         "t,10,12,0,1,npu,conv,1,0,0,1,\n")
                  .value()),
      (std::vector<std::vector<std::string>>{{"t", "10", "0", "0", "9007199254740995", "9007199254740994", "1"}}));
  // The largest int64_t plus 1 no longer fits. Row 1 counts from 0 and means the second inner
  // span.
  EXPECT_EQ(executions("t,0,10,0,1,npu,Execution,1,0,0,,\n"
                       "t,10,11,0,9223372036854775807,npu,conv,1,0,0,0,\n"
                       "t,10,12,0,1,npu,conv,1,0,0,1,\n")
                .error(),
            "the sum of \"dur\" overflows at row 1 of the inner spans");
  // The smallest wait that still fits: the total is 0 - 1 = -1, and -1 - 9223372036854775807 is
  // exactly the lowest int64_t.
  EXPECT_EQ(executions("t,0,10,1,0,npu,Execution,1,0,0,,\n"
                       "t,10,11,0,9223372036854775807,npu,conv,1,0,0,0,\n")
                .value()
                .height(),
            1u);
  // One nanosecond less in the total, -2, pushes the difference past that limit.
  EXPECT_EQ(executions("t,0,10,2,0,npu,Execution,1,0,0,,\n"
                       "t,10,11,0,9223372036854775807,npu,conv,1,0,0,0,\n")
                .error(),
            "\"NPU Total\" - \"NPU Run\" overflows in row 0");
}

TEST(FrameReports, RuntimeReportsKeepFrameOrderAndOperatorIndexZero) {
  // Span 41 has operator index 0, which must count as present. Span 40 has none, and span 42 has
  // one but is of the category npu.
  EXPECT_EQ(rows_of(external_operators(profile()).value()),
            (std::vector<std::vector<std::string>>{{"t", "41", "5", "matmul", "0", "10"}}));
  EXPECT_EQ(rows_of(inferences(profile()).value()), (std::vector<std::vector<std::string>>{{"t", "40", "5", "7000"}}));
}

TEST(FrameReports, QueriesReportMissingColumns) {
  const Frame records = read("cat,name\nnpu,x\n");
  EXPECT_EQ(with_duration(records).error(), "column \"start\" not found");
  // The duration reports read "dur", so with_duration has to run before them.
  EXPECT_EQ(npu_operators(records).error(), "column \"dur\" not found");
  EXPECT_EQ(external_operators(records).error(), "column \"operator_index\" not found");
}

TEST(FrameSummary, TenInferencesSummariseWithLinearPercentiles) {
  std::string csv = "cat,name,dur\n";
  // Each npu row of 1 ns is a decoy: describe takes in all 20 values, inference_summary just the
  // ten of the category Runtime.
  for (int i = 1; i <= 10; ++i) csv += fmt::format("Runtime,Inference,{}\nnpu,Inference,1\n", i * 1000);
  const Frame frame = read(csv);
  // Percentiles interpolate between sorted values: 0.5 * 19 = 9.5 lies halfway between 1 and 1000,
  // hence 500.5. The deviation divides by 19, not 20.
  const Frame stats = describe(frame, "dur", {0.5, 0.9, 0.999}).value();
  EXPECT_EQ(rows_of(stats), (std::vector<std::vector<std::string>>{{"count", "20.0"},
                                                                   {"null_count", "0.0"},
                                                                   {"mean", "2750.5"},
                                                                   {"std", "3507.0981031706483"},
                                                                   {"min", "1.0"},
                                                                   {"50%", "500.5"},
                                                                   {"90%", "8100.000000000002"},
                                                                   {"99.9%", "9981.000000000002"},
                                                                   {"max", "10000.0"}}));
  // The whole layout is checked from Python; here the figures of the percentile lines.
  const std::string summary = inference_summary(frame).value();
  for (const char* line : {"Median latency (ns)             : 5500\n", "90.0 percentile Latency (ns)    : 9100\n",
                           "99.9 percentile Latency (ns)    : 9991\n"}) {
    EXPECT_NE(summary.find(line), std::string::npos) << line;
  }
  EXPECT_EQ(inference_summary(read("cat,name,dur\nnpu,Inference,1\n")).error(),
            "no \"Inference\" span of the category \"Runtime\"");
  // The blank line is a record with a missing value, so the column exists but leaves nothing to
  // describe.
  EXPECT_EQ(describe(read("dur\n\n"), "dur", {}).error(), "column \"dur\" holds no value");
}

TEST(FrameRender, BorderedTableWithHeaderAndRowsOnly) {
  EXPECT_EQ(render_table(read("name,n\nconv,2\n\"a\nb\",\n")),
            "┌──────┬──────┐\n"
            "│ name ┆ n    │\n"
            "╞══════╪══════╡\n"
            "│ conv ┆ 2    │\n"
            "│ a\\nb ┆ null │\n"
            "└──────┴──────┘\n");
  // The é takes two bytes in UTF-8 but one cell, so widths must count characters. A frame without
  // rows still gets its header and closing border.
  EXPECT_EQ(render_table(read("é\n")), "┌───┐\n│ é │\n╞═══╡\n└───┘\n");
}

TEST(FrameRender, ControlCharactersOfACellAreEscapedSoItsRowStaysOneAlignedLine) {
  EXPECT_EQ(render_table(read("name\n\"a\rb\"\n\"\x1b[2Jc\td\"\n")),
            "┌───────────────┐\n"
            "│ name          │\n"
            "╞═══════════════╡\n"
            "│ a\\rb          │\n"
            "│ \\u{1b}[2Jc\\td │\n"
            "└───────────────┘\n");
}

TEST(FrameArrow, ExportSharesTheColumnBuffersUntilReleased) {
  const Frame frame = read("name,x,f\na,1,0.5\n,,\nbc,3,\n");
  ArrowSchema schema{};
  ArrowArray array{};
  export_frame(frame, schema, array);
  // Format strings of the Arrow C data interface: "+s" is a struct, "U" a string with 64-bit
  // offsets, "l" an int64 and "g" a float64.
  EXPECT_STREQ(schema.format, "+s");
  ASSERT_EQ(schema.n_children, 3);
  EXPECT_STREQ(schema.children[0]->format, "U");
  EXPECT_STREQ(schema.children[1]->name, "x");
  EXPECT_STREQ(schema.children[1]->format, "l");
  EXPECT_STREQ(schema.children[2]->format, "g");
  EXPECT_EQ(schema.children[2]->flags, ARROW_FLAG_NULLABLE);
  EXPECT_EQ(array.length, 3);
  ArrowArray& x = *array.children[1];
  EXPECT_EQ(x.null_count, 1);
  // Equal addresses prove that the values are shared, not copied.
  EXPECT_EQ(x.buffers[1], frame.data("x").ints.data());
  // Validity bits start at the lowest one: rows 0 and 2 are present and row 1 is missing, hence
  // 0b101. The mask ignores the bits past the three rows.
  EXPECT_EQ(static_cast<const uint8_t*>(x.buffers[0])[0] & 0b111, 0b101);
  const auto* offsets = static_cast<const int64_t*>(array.children[0]->buffers[1]);
  // Three rows need four offsets. The missing name repeats offset 1 and so has length 0.
  EXPECT_EQ(std::vector<int64_t>(offsets, offsets + 4), (std::vector<int64_t>{0, 1, 1, 3}));
  // A consumer may take a child and release it on its own.
  ArrowArray taken = x;
  // A null release marks the child as moved, so releasing the parent skips it. Without this, the
  // child would be released twice, once through the parent and once through taken.
  x.release = nullptr;
  array.release(&array);
  schema.release(&schema);
  EXPECT_EQ(array.release, nullptr);
  taken.release(&taken);
}

}  // namespace
}  // namespace telemetry::frame

namespace telemetry::exporter {
namespace {

TEST(FilterExporter, PassesSpansOfTheAllowedCategoriesInOrder) {
  auto log = std::make_shared<test::ExportLog>();
  FilterExporter exporter({"npu", "SDK"}, std::make_unique<test::CollectingExporter>(log));
  std::vector<SpanData> batch;
  for (const auto& [name, cat] :
       std::vector<std::pair<std::string, std::string>>{{"a", "SDK"}, {"b", "telemetry"}, {"c", ""}, {"d", "npu"}}) {
    // Unlike the CSV exporter, this filter also drops spans whose category is empty or absent, so
    // of the five spans just "a" and "d" arrive.
    batch.push_back(test::make_span(name, 1, {{"cat", cat}}));
  }
  batch.push_back(test::make_span("no cat", 2));
  ASSERT_TRUE(exporter.export_spans(std::move(batch)).has_value());
  ASSERT_TRUE(exporter.shutdown().has_value());
  std::vector<std::string> names;
  for (const SpanData& span : log->spans()) names.push_back(span.name);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "d"}));
  EXPECT_TRUE(log->shut_down);
}

}  // namespace
}  // namespace telemetry::exporter
