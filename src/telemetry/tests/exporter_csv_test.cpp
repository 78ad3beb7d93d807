/*
 * Sends small sets of spans through CsvExporter into a temporary file and compares the whole text,
 * which pins header, category filter, quoting and empty fields byte by byte. Both tests go through
 * export_csv, which builds the exporter, hands it the spans and reads the file back.
 */
#include "telemetry/exporter_csv.h"

#include <gtest/gtest.h>

#include "telemetry_test_support.h"

namespace telemetry::exporter {
namespace {

using test::make_span;
using test::read_file;
using test::TempDir;

std::string export_csv(const std::vector<std::string>& cats, std::vector<std::string> fields,
                       std::vector<SpanData> spans) {
  TempDir dir;
  const auto path = dir.path() / "profile.csv";
  {
    // No shutdown is called here: the exporter dies with this block, before read_file opens the
    // same path.
    auto exporter = CsvExporter::create(OutputFile::create(path, 0).value(), cats, std::move(fields)).value();
    EXPECT_TRUE(exporter->export_spans(std::move(spans)).has_value());
  }
  return read_file(path);
}

TEST(CsvExporter, WritesRowsOfTheAllowedCategoriesQuotedAsCsvRequires) {
  std::vector<SpanData> spans;
  spans.push_back(make_span("a", 1, {{"cat", std::string("npu")}}));
  spans.push_back(make_span("b", 2, {{"cat", std::string("hal")}, {"name", std::string("skipped")}}));
  spans.push_back(make_span("c", 3, {{"name", std::string("no, \"category\"\nat all")}}));
  spans.push_back(make_span("d", 4, {{"cat", std::string("")}, {"name", int64_t{5}}}));
  spans.back().parent_span_id = 1;
  // The repeated "npu" writes no second row. Span 2 drops out for its category "hal", while span 3
  // without a "cat" and span 4 with an empty one both pass and look alike in the cat column.
  EXPECT_EQ(export_csv({"npu", "Runtime", "npu"}, {"cat", "name"}, spans),
            "trace_id,parent_span_id,span_id,start,end,cat,name\n"
            "00000000000000000000000000000001,0000000000000000,0000000000000001,1000000000,2000000000,npu,\n"
            "00000000000000000000000000000001,0000000000000000,0000000000000003,1000000000,2000000000,,"
            "\"no, \"\"category\"\"\nat all\"\n"
            "00000000000000000000000000000001,0000000000000001,0000000000000004,1000000000,2000000000,,5\n");
}

TEST(CsvExporter, WithoutCategoriesOnlySpansWithoutOneAndQuotedHeader) {
  std::vector<SpanData> spans;
  spans.push_back(make_span("a", 1, {{"cat", std::string("npu")}}));
  spans.push_back(make_span("b", 2));
  // With no category allowed, span 2 still passes because it has no "cat". The single field named
  // a,b is quoted so that it stays one column.
  EXPECT_EQ(export_csv({}, {"a,b"}, spans),
            "trace_id,parent_span_id,span_id,start,end,\"a,b\"\n"
            "00000000000000000000000000000001,0000000000000000,0000000000000002,1000000000,2000000000,\n");
}

}  // namespace
}  // namespace telemetry::exporter
