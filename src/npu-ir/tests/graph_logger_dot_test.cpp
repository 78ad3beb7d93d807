#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/testing/temp_dir.h"
#include "npu-ir/graph/graph.h"
#include "npu-ir/graph/graph_logger_dot.h"

namespace npu_ir {
namespace {

using base::testing::TempDir;

std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

GraphLoggerInner logger_at(std::string path, std::string text, uint64_t graph_index = 1) {
  return GraphLoggerInner{std::move(path), std::move(text), graph_index, false};
}

TEST(GraphLoggerDot, WritesHeaderTextAndFooter) {
  const TempDir dir;
  const struct {
    const char* name;
    std::string text;
    std::string file;
  } cases[] = {
      {"statements", "a -> b;\nb [label=\"x\\0y\"];\n",
       "digraph DAG {\nrankdir=TB;\na -> b;\nb [label=\"x\\0y\"];\n}\n"},
      {"empty text", "", "digraph DAG {\nrankdir=TB;\n}\n"},
      {"bytes that are no UTF-8", std::string("n\xff\0;", 4),
       "digraph DAG {\nrankdir=TB;\n" + std::string("n\xff\0;", 4) + "}\n"},
  };
  for (const auto& c : cases) {
    const std::string path = (dir.path() / "graph.dot").string();
    ASSERT_TRUE(write_dot(logger_at(path, c.text)).has_value()) << c.name;
    EXPECT_EQ(file_text(path), c.file) << c.name;
  }
}

TEST(GraphLoggerDot, GraphIndexZeroTouchesNothing) {
  const TempDir dir;
  const std::filesystem::path path = dir.path() / "missing" / "graph.dot";
  EXPECT_TRUE(write_dot(logger_at(path.string(), "a;", 0)).has_value());
  EXPECT_FALSE(std::filesystem::exists(path.parent_path()));
  EXPECT_TRUE(write_dot(GraphLogger{}.inner->data).has_value());
}

TEST(GraphLoggerDot, CreatesMissingDirectories) {
  const TempDir dir;
  const std::filesystem::path path = dir.path() / "a" / "b" / "graph.dot";
  ASSERT_TRUE(write_dot(logger_at(path.string(), "x;\n")).has_value());
  EXPECT_EQ(file_text(path), "digraph DAG {\nrankdir=TB;\nx;\n}\n");
}

TEST(GraphLoggerDot, RewritesTheWholeFileAtEveryWrite) {
  const TempDir dir;
  const std::string path = (dir.path() / "graph.dot").string();
  GraphLoggerInner logger = logger_at(path, "a -> b;\nc -> d;\n");
  ASSERT_TRUE(write_dot(logger).has_value());
  logger.text = "a -> b;\n";
  ASSERT_TRUE(write_dot(logger).has_value());
  EXPECT_EQ(file_text(path), "digraph DAG {\nrankdir=TB;\na -> b;\n}\n");
}

TEST(GraphLoggerDot, APathThatIsADirectoryFailsWithTheSystemError) {
  const TempDir dir;
  const auto written = write_dot(logger_at(dir.path().string(), "a;"));
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().kind(), base::IoErrorKind::IsADirectory);
  EXPECT_TRUE(std::filesystem::is_directory(dir.path()));
}

}  // namespace
}  // namespace npu_ir
