// A graph's logger: its rendering under the lock, and the release step that every handle runs
// as it goes, through the writer a test puts in place.
#include "npu-ir/graph/graph_logger.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/testing/target_messages.h"
#include "base/testing/temp_dir.h"
#include "npu-ir/graph/graph.h"

namespace npu_ir {
namespace {

// What the writers of these tests saw: the text of each call.
std::mutex g_seen_mutex;
std::vector<std::string> g_seen;

std::vector<std::string> seen() {
  const std::lock_guard lock(g_seen_mutex);
  return g_seen;
}

// Each writer here, like the file's, leaves a logger of graph_index 0 alone.
base::Result<void, base::IoError> counting_writer(const GraphLoggerInner& inner) {
  if (inner.graph_index == 0) return {};
  const std::lock_guard lock(g_seen_mutex);
  g_seen.push_back(inner.text);
  return {};
}

base::Result<void, base::IoError> failing_writer(const GraphLoggerInner& inner) {
  if (inner.graph_index == 0) return {};
  return base::unexpected(base::IoError(base::IoErrorKind::PermissionDenied, "no room"));
}

base::Result<void, base::IoError> throwing_writer(const GraphLoggerInner& inner) {
  if (inner.graph_index == 0) return {};
  throw std::runtime_error("disk gone");
}

// Puts a writer in place and records the logger's warnings, both for one test.
class GraphLoggerRelease : public ::testing::Test {
 protected:
  void use(GraphLoggerWriter writer) {
    const GraphLoggerWriter replaced = replace_graph_logger_writer(writer);
    if (!previous_writer_) previous_writer_ = replaced;
  }
  void SetUp() override { g_seen.clear(); }
  void TearDown() override {
    if (previous_writer_) replace_graph_logger_writer(*previous_writer_);
  }

  base::testing::TargetMessages warnings_{"npu_ir::graph::logger"};
  std::optional<GraphLoggerWriter> previous_writer_;
};

Graph graph_with_logger(std::string path = "unused.dot") {
  Graph graph;
  graph.logger = GraphLogger(GraphLoggerInner{std::move(path), "a -> b;\n", 1, true});
  return graph;
}

TEST_F(GraphLoggerRelease, AnEmptyGraphRendersItsLoggerUnderTheLock) {
  // The enabled logger below is rendered only: its releases go to a counting writer, not into a
  // file of the working directory.
  use(&counting_writer);
  EXPECT_EQ(fmt::format("{:?}", Graph{}),
            "Graph { tensors: TensorLikeMap { inner: IndexedMap({}) }, inputs: [], outputs: [], hidden_outputs: [], "
            "operators: OperatorGroup { operators: {}, next_operator_index: 0 }, logger: GraphLogger { inner: Mutex { "
            "data: GraphLoggerInner { filepath: \"\", text: [], graph_index: 0, enabled: false }, poisoned: false, .. "
            "} }, producer_map: {}, consumer_map: {}, checkpoints: [] }");
  const GraphLogger logger(GraphLoggerInner{"g/\"x\".dot", "a\xff", 3, true});
  EXPECT_EQ(fmt::format("{:?}", logger),
            "GraphLogger { inner: Mutex { data: GraphLoggerInner { filepath: \"g/\\\"x\\\".dot\", text: [97, 255], "
            "graph_index: 3, enabled: true }, poisoned: false, .. } }");
  EXPECT_EQ(fmt::format("{:#?}", GraphLogger{}),
            "GraphLogger {\n    inner: Mutex {\n        data: GraphLoggerInner {\n            filepath: \"\",\n"
            "            text: [],\n            graph_index: 0,\n            enabled: false,\n        },\n"
            "        poisoned: false,\n        ..\n    },\n}");
}

TEST(GraphLogger, AHeldLockRendersLockedWithoutWaiting) {
  const GraphLogger logger;
  const std::lock_guard held(logger.inner->lock);
  // Another thread renders while this one holds the lock; a wait would never end.
  std::future<std::string> text = std::async(std::launch::async, [&] { return fmt::format("{:?}", logger); });
  ASSERT_EQ(text.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(text.get(), "GraphLogger { inner: Mutex { data: <locked>, poisoned: false, .. } }");
}

TEST_F(GraphLoggerRelease, EveryHandleRunsTheStepAndTheLastOneTwice) {
  use(&counting_writer);
  std::optional<Graph> graph = graph_with_logger();
  std::optional<Graph> copy = *graph;
  const std::weak_ptr<GraphLoggerState> state = copy->logger.inner;
  graph.reset();
  EXPECT_EQ(seen(), std::vector<std::string>{"a -> b;\n"});
  // The copy still holds the state, and what it adds reaches the file at its release.
  ASSERT_FALSE(state.expired());
  copy->logger.inner->data.text += "b -> c;\n";
  copy.reset();
  EXPECT_TRUE(state.expired());
  EXPECT_EQ(seen(), (std::vector<std::string>{"a -> b;\n", "a -> b;\nb -> c;\n", "a -> b;\nb -> c;\n"}));

  // Overwriting a graph releases its logger; a moved-from one has nothing to release.
  g_seen.clear();
  Graph target = graph_with_logger();
  Graph source = graph_with_logger();
  target = std::move(source);
  EXPECT_EQ(seen().size(), 2U);
  EXPECT_TRUE(warnings_.messages().empty());
}

TEST_F(GraphLoggerRelease, AFailedWriteIsLoggedAndTheReleaseGoesOn) {
  use(&failing_writer);
  std::optional<Graph> graph = graph_with_logger("out/g.dot");
  graph.reset();
  EXPECT_EQ(warnings_.messages(),
            (std::vector<std::string>{"WARN failed to write the DOT file \"out/g.dot\": no room",
                                      "WARN failed to write the DOT file \"out/g.dot\": no room"}));

  // A writer that throws leaves the lock poisoned for the holders that remain.
  use(&throwing_writer);
  graph = graph_with_logger("t.dot");
  Graph copy = *graph;
  EXPECT_NO_THROW(graph.reset());
  EXPECT_TRUE(fmt::format("{:?}", copy.logger).ends_with("poisoned: true, .. } }")) << fmt::format("{:?}", copy.logger);
  EXPECT_EQ(warnings_.messages().back(), "WARN failed to write the DOT file \"t.dot\": disk gone");
}

std::string dot_file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(GraphLoggerFile, TheFileHoldsTheTextOfTheLastRelease) {
  const base::testing::TempDir dir;
  const std::filesystem::path path = dir.path() / "dot" / "graph.dot";
  std::optional<Graph> graph = graph_with_logger(path.string());
  std::optional<Graph> copy = *graph;
  graph.reset();
  EXPECT_EQ(dot_file_text(path), "digraph DAG {\nrankdir=TB;\na -> b;\n}\n");
  copy->logger.inner->data.text = "x;\n";
  copy.reset();
  EXPECT_EQ(dot_file_text(path), "digraph DAG {\nrankdir=TB;\nx;\n}\n");

  // The logger of a read graph never writes.
  {
    const Graph fresh;
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

}  // namespace
}  // namespace npu_ir
