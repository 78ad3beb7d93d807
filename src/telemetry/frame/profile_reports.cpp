/*
 * Answers the report queries by narrowing a frame with filters, checking the column types needed,
 * and then aggregating or selecting. Errors travel as text through the results, so the first
 * failing step ends a query. npu_operators and npu_executions group rows through a map from key to
 * position in a vector, which keeps the groups in order of appearance. inference_summary runs
 * describe on the inference spans and picks its figures by row position, so the row order of
 * describe is a contract between the two. The queries on durations expect "dur" to be present
 * already, as with_duration adds it.
 */
#include "telemetry/frame/profile_reports.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <tuple>

#include "base/float_text.h"

namespace telemetry::frame {

namespace {

using Query = base::Result<Frame, std::string>;

// The raw pointer does not keep the data alive: the frame, or another holder of the column, must
// outlast its use.
base::Result<const ColumnData*, std::string> typed_column(const Frame& frame, std::string_view name,
                                                          std::initializer_list<ColumnType> types) {
  auto column = frame.column(name);
  if (!column) return base::unexpected(column.error());
  const ColumnData* data = (*column)->data.get();
  if (std::find(types.begin(), types.end(), data->type) == types.end()) {
    return base::unexpected(
        fmt::format("column \"{}\" of type {} cannot be used here", name, column_type_name(data->type)));
  }
  return data;
}

base::Result<const ColumnData*, std::string> numeric_column(const Frame& frame, std::string_view name) {
  return typed_column(frame, name, {ColumnType::Int64, ColumnType::Float64});
}

Query category(const Frame& frame, std::string_view cat) { return filter_equal(frame, "cat", cat); }

// Texts of a row's key columns; a missing value is part of the key as nothing.
using Key = std::vector<std::optional<std::string>>;

// Keys compare by text, so columns of different types can be matched, and a missing value stays
// distinct from an empty text.
Key row_key(const std::vector<const ColumnData*>& columns, size_t row) {
  Key key;
  for (const ColumnData* column : columns) key.push_back(value_text(*column, row));
  return key;
}

}  // namespace

// Example: start 100 and end 250 give 150. If either is missing the duration is missing; a
// difference beyond 64 bits fails the whole query rather than wrapping. An existing "dur" is
// replaced.
base::Result<Frame, std::string> with_duration(const Frame& records) {
  auto start = typed_column(records, "start", {ColumnType::Int64});
  if (!start) return base::unexpected(start.error());
  auto end = typed_column(records, "end", {ColumnType::Int64});
  if (!end) return base::unexpected(end.error());
  ColumnBuilder dur(ColumnType::Int64);
  for (size_t row = 0; row < records.height(); ++row) {
    int64_t difference = 0;
    if (!(*start)->is_valid(row) || !(*end)->is_valid(row)) {
      dur.push_null();
    } else if (__builtin_sub_overflow((*end)->ints[row], (*start)->ints[row], &difference)) {
      return base::unexpected(fmt::format("\"end\" - \"start\" overflows in row {}", row));
    } else {
      dur.push_int(difference);
    }
  }
  return records.with_column({"dur", dur.finish()});
}

base::Result<Frame, std::string> npu_operators(const Frame& frame) {
  auto npu = category(frame, "npu").and_then([](const Frame& f) {
    // Also guarantees that "name" is a text column with no missing values, which the direct
    // data("name") and text(row) reads below depend on.
    return filter_in(f, "name", {"Task", "Load", "Store"}, false);
  });
  if (!npu) return npu;
  auto dur = numeric_column(*npu, "dur");
  if (!dur) return base::unexpected(dur.error());
  // Only the presence of the column is required; its values are not read.
  if (auto span_id = npu->column("span_id"); !span_id) return base::unexpected(span_id.error());
  const ColumnData& names = npu->data("name");
  struct Group {
    std::string name;
    // Two counters per group: `values` divides the mean, `rows` is reported as the count.
    // Durations 100, missing and 300 give a mean of 200 and a count of 3.
    double sum = 0;
    size_t values = 0;
    size_t rows = 0;
  };
  std::vector<Group> groups;
  std::map<std::string, size_t, std::less<>> index;
  for (size_t row = 0; row < npu->height(); ++row) {
    // groups.size() is the position the group will take if the name is new, so the push must
    // follow directly.
    auto [it, added] = index.try_emplace(std::string(names.text(row)), groups.size());
    if (added) groups.push_back({it->first});
    // Taken after the push, which may move the vector's elements.
    Group& group = groups[it->second];
    ++group.rows;
    if ((*dur)->is_valid(row)) {
      group.sum += (*dur)->number(row);
      ++group.values;
    }
  }
  auto mean = [](const Group& g) { return g.values == 0 ? std::nullopt : std::optional(g.sum / double(g.values)); };
  // An empty optional orders below any number, so names without a single duration come last. Equal
  // means keep their order of appearance.
  std::stable_sort(groups.begin(), groups.end(), [&](const Group& a, const Group& b) { return mean(a) > mean(b); });
  ColumnBuilder name(ColumnType::String), average(ColumnType::Float64), count(ColumnType::Int64);
  for (const Group& group : groups) {
    name.push_text(group.name);
    if (auto m = mean(group)) {
      average.push_float(*m);
    } else {
      average.push_null();
    }
    count.push_int(static_cast<int64_t>(group.rows));
  }
  return Frame({{"name", name.finish()}, {"average_elapsed (ns)", average.finish()}, {"count", count.finish()}});
}

// Joins spans to the summed durations of their children, matching span_id with parent_span_id. An
// enclosing span of 1000 with children of 300 and 450 gives Run 750 and IoWait 250; overlapping
// children of 700 and 600 give 1300 and -300. The columns are all checked before any grouping, so
// a wrong table fails even when no row would match.
base::Result<Frame, std::string> npu_executions(const Frame& frame) {
  auto npu = category(frame, "npu");
  if (!npu) return npu;
  auto enclosing = filter_null(*npu, "instruction_index", true);
  if (!enclosing) return enclosing;
  auto inner = filter_in(*npu, "name", {"Execution", "Load", "Store"}, false);
  if (!inner) return inner;
  // Durations are whole nanoseconds and are summed as such: through doubles they would lose
  // digits above 2^53.
  auto inner_dur = typed_column(*inner, "dur", {ColumnType::Int64});
  if (!inner_dur) return base::unexpected(inner_dur.error());
  auto outer_dur = typed_column(*enclosing, "dur", {ColumnType::Int64});
  if (!outer_dur) return base::unexpected(outer_dur.error());
  std::vector<const ColumnData*> key_columns;
  // The parent must come first: the join below reads it as element 0 of the key.
  for (const char* name : {"parent_span_id", "pe_index", "execution_index"}) {
    auto column = inner->column(name);
    if (!column) return base::unexpected(column.error());
    key_columns.push_back((*column)->data.get());
  }
  auto span_ids = enclosing->column("span_id");
  if (!span_ids) return base::unexpected(span_ids.error());
  // pe_index and execution_index in the result are those of the enclosing span; the group's own
  // values only keep the groups apart.
  auto outer = enclosing->select({"trace_id", "span_id", "pe_index", "execution_index", "dur"});
  if (!outer) return outer;

  // The inner spans summed by (parent, pe_index, execution_index), groups in order of appearance.
  std::vector<std::pair<Key, int64_t>> groups;
  std::map<Key, size_t> index;
  for (size_t row = 0; row < inner->height(); ++row) {
    auto [it, added] = index.try_emplace(row_key(key_columns, row), groups.size());
    if (added) groups.push_back({it->first, 0});
    int64_t& sum = groups[it->second].second;
    // A missing duration adds nothing, so a group made only of those has the sum 0. On overflow
    // `sum` holds a wrapped value, but the query ends before it is used.
    if ((*inner_dur)->is_valid(row) && __builtin_add_overflow(sum, (*inner_dur)->ints[row], &sum)) {
      return base::unexpected(fmt::format("the sum of \"dur\" overflows at row {} of the inner spans", row));
    }
  }
  std::multimap<std::string, size_t> groups_by_parent;
  for (size_t g = 0; g < groups.size(); ++g) {
    // Spans without a parent cannot belong to an enclosing one and leave the join here.
    if (groups[g].first[0]) groups_by_parent.emplace(*groups[g].first[0], g);
  }
  std::vector<size_t> rows;
  ColumnBuilder run(ColumnType::Int64), gap(ColumnType::Int64);
  // An inner join: an enclosing span with no group gives no row, and one with three groups gives
  // three. Groups under the same parent keep their order of appearance, as a multimap keeps equal
  // keys in insertion order.
  for (size_t row = 0; row < enclosing->height(); ++row) {
    auto span_id = value_text(*(*span_ids)->data, row);
    if (!span_id) continue;
    auto [first, last] = groups_by_parent.equal_range(*span_id);
    for (auto it = first; it != last; ++it) {
      const int64_t summed = groups[it->second].second;
      rows.push_back(row);
      run.push_int(summed);
      int64_t difference = 0;
      // Run is still reported when the enclosing duration is missing; only the difference is then
      // missing.
      if (!(*outer_dur)->is_valid(row)) {
        gap.push_null();
      } else if (__builtin_sub_overflow((*outer_dur)->ints[row], summed, &difference)) {
        return base::unexpected(fmt::format("\"NPU Total\" - \"NPU Run\" overflows in row {}", row));
      } else {
        gap.push_int(difference);
      }
    }
  }
  // take repeats an enclosing row once per matched group, so its height equals the number of
  // values pushed to `run` and `gap`; the Frame constructor panics otherwise.
  Frame joined = outer->take(rows).with_column({"NPU Run", run.finish()}).with_column({"NPU IoWait", gap.finish()});
  return joined.rename({{"dur", "NPU Total"}});
}

// and_then skips the remaining steps after an error, so the reason returned is that of the first
// step that failed.
base::Result<Frame, std::string> external_operators(const Frame& frame) {
  return category(frame, "Runtime")
      .and_then([](const Frame& f) { return filter_null(f, "operator_index", false); })
      .and_then([](const Frame& f) {
        return f.select({"trace_id", "span_id", "thread.id", "name", "operator_index", "dur"});
      });
}

base::Result<Frame, std::string> inferences(const Frame& frame) {
  return category(frame, "Runtime")
      .and_then([](const Frame& f) { return filter_equal(f, "name", "Inference"); })
      .and_then([](const Frame& f) { return f.select({"trace_id", "span_id", "thread.id", "dur"}); });
}

// Missing values are left out of the statistics and show up only in "null_count". Labels and
// values are pushed in pairs, and inference_summary relies on this order: count, null_count, mean,
// std, min, percentiles as given, max.
base::Result<Frame, std::string> describe(const Frame& frame, const std::string& column,
                                          const std::vector<double>& percentiles) {
  auto data = numeric_column(frame, column);
  if (!data) return base::unexpected(data.error());
  std::vector<double> values;
  for (size_t row = 0; row < (*data)->length; ++row) {
    if ((*data)->is_valid(row)) values.push_back((*data)->number(row));
  }
  if (values.empty()) return base::unexpected(fmt::format("column \"{}\" holds no value", column));
  // min, max and the quantiles are read by position and need ascending order.
  std::sort(values.begin(), values.end());
  const double n = static_cast<double>(values.size());
  double sum = 0;
  for (double v : values) sum += v;
  const double mean = sum / n;
  double squares = 0;
  for (double v : values) squares += (v - mean) * (v - mean);
  // Values 2, 4 and 6 have mean 4 and squares 8, so the result is sqrt(8 / 2) = 2. A single value
  // would divide by zero and gets NaN instead.
  const double std_dev = values.size() > 1 ? std::sqrt(squares / (n - 1)) : std::nan("");
  // For 10, 20, 30, 40 and p = 0.5 the position is 1.5, giving 20 + (30 - 20) * 0.5 = 25. At p = 1
  // `low` is already the last index, so `high` is capped to it. p must lie between 0 and 1 for the
  // indexes to stay inside the values.
  auto quantile = [&](double p) {
    const double position = p * (n - 1);
    const size_t low = static_cast<size_t>(std::floor(position));
    const size_t high = std::min(low + 1, values.size() - 1);
    return values[low] + (values[high] - values[low]) * (position - static_cast<double>(low));
  };
  ColumnBuilder labels(ColumnType::String), stats(ColumnType::Float64);
  auto add = [&](const std::string& label, double value) {
    labels.push_text(label);
    stats.push_float(value);
  };
  add("count", n);
  add("null_count", static_cast<double>((*data)->null_count));
  add("mean", mean);
  add("std", std_dev);
  add("min", values.front());
  for (double p : percentiles) add(base::float_display_text(p * 100) + "%", quantile(p));
  add("max", values.back());
  return Frame({{"describe", labels.finish()}, {column, stats.finish()}});
}

base::Result<std::string, std::string> inference_summary(const Frame& frame) {
  // 0.5 has to stay first: row 5 is printed as the median and the percentile loop starts after it.
  static const std::vector<double> kPercentiles = {0.5, 0.9, 0.95, 0.97, 0.99, 0.999};
  auto durations =
      category(frame, "Runtime").and_then([](const Frame& f) { return filter_equal(f, "name", "Inference"); });
  if (!durations) return base::unexpected(durations.error());
  // Gives a reason that names the missing spans; describe would only report a column without
  // values. Spans that exist but have no duration still get that error.
  if (durations->height() == 0)
    return base::unexpected(std::string("no \"Inference\" span of the category \"Runtime\""));
  auto stats = describe(*durations, "dur", kPercentiles);
  if (!stats) return base::unexpected(stats.error());
  const ColumnData& values = stats->data("dur");
  auto whole = [&](size_t row) { return base::float_fixed_text(values.floats[row], 0); };
  const std::string rule(48, '=');
  std::string out = rule + "\n  Inference Results Summary\n" + rule + "\n";
  // Row numbers in the output of describe. Six percentiles fill rows 5 to 10, so the maximum is
  // the last row, 11.
  const std::tuple<const char*, size_t> lines[] = {{"Inference counts", 0},
                                                   {"Min latency (ns)", 4},
                                                   {"Max latency (ns)", values.length - 1},
                                                   {"Mean latency (ns)", 2},
                                                   {"Median latency (ns)", 5}};
  for (const auto& [label, row] : lines) out += fmt::format("{:<30}  : {}\n", label, whole(row));
  for (size_t i = 1; i < kPercentiles.size(); ++i) {
    // A figure of four characters, a space and 27 columns make 32, the same as the 30 plus two
    // spaces above, so the colons line up. kPercentiles[i] sits in row 5 + i.
    out += fmt::format("{} {:<27}: {}\n", base::float_fixed_text(kPercentiles[i] * 100, 1), "percentile Latency (ns)",
                       whole(5 + i));
  }
  return out;
}

}  // namespace telemetry::frame
