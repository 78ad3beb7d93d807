/*
 * Writes small safetensors files to the temporary directory, opens them as BackingFile and checks
 * either the tensors found or the exact text of the failure. The header length is passed apart
 * from the header in the lowest helper, so a test can make a file whose length field disagrees
 * with its content. Accepted files cover lookup, sharing through the cache and element types the
 * engine cannot load. Refused ones go through a table of malformed layouts, and a last test
 * repeats a failed open under a German locale. The files are deleted by the tests themselves, so a
 * test cut short by a fatal assertion leaves its file behind.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>

#include "base/testing/temp_dir.h"
#include "generator/backing_file.h"

namespace generator {
namespace {

// A file of the safetensors layout: the header's length (8 bytes, little-endian), the header,
// the data.
std::filesystem::path write_file(const std::string& name, std::uint64_t length, const std::string& header,
                                 const std::string& data) {
  // The process id keeps test processes running at the same time apart. Within one process, files
  // that exist together need different names.
  const std::filesystem::path path =
      std::filesystem::temp_directory_path() / fmt::format("backing-file-{}-{}", ::getpid(), name);
  std::ofstream out(path, std::ios::binary);
  // `length` is written as given, whatever the size of `header`.
  for (int i = 0; i < 8; ++i) out.put(static_cast<char>((length >> (8 * i)) & 0xff));
  out << header << data;
  // The stream is closed by its destructor on return, so the content is flushed before the caller
  // opens the path.
  return path;
}

std::filesystem::path write_safetensors(const std::string& name, const std::string& header, const std::string& data) {
  return write_file(name, header.size(), header, data);
}

// A success yields the word "opened", so a file accepted by mistake shows up as a plain text
// mismatch and the error is not read when there is none.
std::string open_failure(const std::filesystem::path& path) {
  const auto opened = BackingFile::open(path);
  return opened ? "opened" : opened.error().display();
}

TEST(BackingFiles, TensorsAreWindowsOnTheMapping) {
  // The explicit length of 4 is needed because the literal contains zero bytes; without it the
  // string would end after its first byte. Two BF16 elements take these 4 bytes and the 2 by 2 U8
  // tensor takes "abcd".
  const std::string data = std::string("\x01\x00\x02\x00", 4) + "abcd";
  const auto path = write_safetensors(
      "good",
      R"({"__metadata__": {"format": "pt"}, "w": {"dtype": "BF16", "shape": [2], "data_offsets": [0, 4]},)"
      R"( "b": {"dtype": "U8", "shape": [2, 2], "data_offsets": [4, 8]}})",
      data);
  const auto file = BackingFile::open(path);
  ASSERT_TRUE(file) << file.error().display();
  // "__metadata__" stands beside the tensors in the header but is not counted as one.
  ASSERT_EQ((*file)->tensors().size(), 2u);
  const SafeTensor* w = (*file)->find("w");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->dtype, DType::BF16);
  EXPECT_EQ(w->shape, std::vector<std::uint64_t>{2});
  EXPECT_EQ(std::memcmp(w->bytes.data(), data.data(), 4), 0);
  EXPECT_EQ((*file)->find("b")->bytes.size(), 4u);
  EXPECT_EQ((*file)->find("x"), nullptr);
  EXPECT_EQ((*file)->describe(), "safetensor BackingFile " + path.string());

  BackingFileCache cache;
  std::shared_ptr<BackingFile> first = *BackingFile::open_cached(cache, path);
  // The handle returned here is a temporary that dies with the statement, which leaves `first` as
  // the last handle the test holds.
  EXPECT_EQ(BackingFile::open_cached(cache, path)->get(), first.get());
  // The weak pointer shows whether the mapping is really released: it could not expire if the
  // cache held a strong reference.
  const std::weak_ptr<BackingFile> weak = first;
  first.reset();
  // Every handle gone: the next open maps the file anew.
  EXPECT_TRUE(weak.expired());
  EXPECT_TRUE(BackingFile::open_cached(cache, path));
  std::filesystem::remove(path);
}

// Every type of the format is read; those the engine has no DType for fail only their own load.
TEST(BackingFiles, TypesTheEngineLacksFailOnlyTheirLoad) {
  // The entries mix the two accepted forms, an object with named fields and an array of dtype,
  // shape and data_offsets. Their ranges follow each other without gaps over the 18 bytes: 2, 1,
  // 3, 8 and 4.
  const auto path = write_safetensors(
      "types",
      R"({"f8": {"dtype": "F8_E4M3", "shape": [2], "data_offsets": [0, 2]},)"
      R"( "e8": ["F8_E8M0", [1], [2, 3]], "f4": {"dtype": "F4", "shape": [2, 3], "data_offsets": [3, 6]},)"
      R"( "c": {"dtype": "C64", "shape": [1], "data_offsets": [6, 14]},)"
      R"( "w": ["F32", [1], [14, 18]], "__metadata__": {"format": "pt"}})",
      std::string(18, '\0'));
  const auto file = BackingFile::open(path);
  ASSERT_TRUE(file) << file.error().display();
  for (const char* name : {"f8", "e8", "f4", "c"}) {
    const SafeTensor* tensor = (*file)->find(name);
    // The lookup has to succeed for these types too; it is loaded_dtype that reports the mismatch.
    ASSERT_NE(tensor, nullptr) << name;
    EXPECT_EQ(loaded_dtype(*tensor).error().display(), "Data type mismatch between pipelines and parameters") << name;
  }
  EXPECT_EQ((*file)->find("f4")->stored_dtype, "F4");
  // Six elements of 4 bits make 24 bits, hence 3 bytes.
  EXPECT_EQ((*file)->find("f4")->bytes.size(), 3u);
  EXPECT_EQ(*loaded_dtype(*(*file)->find("w")), DType::F32);
  std::filesystem::remove(path);
}

TEST(BackingFiles, RangesPastTheFileAreRefused) {
  // Two F32 elements fill exactly 8 bytes, so the rows that use this header are refused for their
  // length field or their amount of data alone.
  const std::string tensor = R"({"w": {"dtype": "F32", "shape": [2], "data_offsets": [0, 8]}})";
  struct Row {
    std::string name;
    std::filesystem::path path;
    // A format string: {} stands for the size of the row's file and is filled in by the loop. Rows
    // without it ignore the argument.
    std::string expected;
  };
  // The files are all written before the first is opened, so each row needs its own file name. The
  // huge length is the largest 64-bit value, where adding the 8 bytes of the length field would
  // wrap round to 7. In "size" three F32 elements need 12 bytes and not 8, and in "odd nibbles"
  // three 4-bit elements end in the middle of a byte.
  const Row rows[] = {
      {"length", write_file("length", 1'000'000, tensor, std::string(8, '\0')),
       "Bad safetensor parameter file: a header of 1000000 bytes exceeds the file of {} bytes"},
      {"huge length", write_file("huge", ~std::uint64_t{0}, tensor, ""),
       "Bad safetensor parameter file: a header of 18446744073709551615 bytes exceeds the file of {} bytes"},
      {"data", write_safetensors("data", tensor, std::string(4, '\0')),
       "Bad safetensor parameter file: tensor w: data_offsets lie outside the 4 bytes of data"},
      {"reversed",
       write_safetensors("reversed", R"({"w": {"dtype": "F32", "shape": [0], "data_offsets": [4, 0]}})",
                         std::string(4, '\0')),
       "Bad safetensor parameter file: tensor w: data_offsets lie outside the 4 bytes of data"},
      {"size",
       write_safetensors("size", R"({"w": {"dtype": "F32", "shape": [3], "data_offsets": [0, 8]}})",
                         std::string(8, '\0')),
       "Bad safetensor parameter file: tensor w: 8 bytes do not hold its shape's elements"},
      {"gap",
       write_safetensors("gap", R"({"w": {"dtype": "U8", "shape": [2], "data_offsets": [2, 4]}})",
                         std::string(4, '\0')),
       "Bad safetensor parameter file: tensor w: data_offsets begin at 2 where the data before end at 0"},
      {"overlap",
       write_safetensors("overlap",
                         R"({"a": {"dtype": "U8", "shape": [3], "data_offsets": [0, 3]},)"
                         R"( "b": {"dtype": "U8", "shape": [2], "data_offsets": [2, 4]}})",
                         std::string(4, '\0')),
       "Bad safetensor parameter file: tensor b: data_offsets begin at 2 where the data before end at 3"},
      {"trailing", write_safetensors("trailing", tensor, std::string(9, '\0')),
       "Bad safetensor parameter file: the tensors cover 8 of the 9 bytes of data"},
      {"metadata", write_safetensors("metadata", R"({"__metadata__": {"format": 1}})", ""),
       "Bad safetensor parameter file: __metadata__ is not a map of texts to texts"},
      {"metadata list", write_safetensors("metadata list", R"({"__metadata__": ["pt"]})", ""),
       "Bad safetensor parameter file: __metadata__ is not a map of texts to texts"},
      {"short array entry", write_safetensors("short array", R"({"w": ["F32", [2]]})", std::string(8, '\0')),
       "Bad safetensor parameter file: tensor w: an array entry does not hold dtype, shape and data_offsets"},
      {"odd nibbles",
       write_safetensors("odd nibbles", R"({"w": {"dtype": "F4", "shape": [3], "data_offsets": [0, 2]}})",
                         std::string(2, '\0')),
       "Bad safetensor parameter file: tensor w: 2 bytes do not hold its shape's elements"},
      {"unknown dtype",
       write_safetensors("unknown", R"({"w": {"dtype": "F12", "shape": [1], "data_offsets": [0, 2]}})",
                         std::string(2, '\0')),
       "Bad safetensor parameter file: tensor w: unsupported dtype F12"},
      {"json", write_safetensors("json", "{", ""),
       "Bad safetensor parameter file: EOF while parsing an object at line 1 column 2"},
  };
  for (const Row& row : rows) {
    // fmt::runtime is needed because the text is not a compile-time constant. The file's size is
    // read here, before the file is removed.
    EXPECT_EQ(open_failure(row.path), fmt::format(fmt::runtime(row.expected), std::filesystem::file_size(row.path)))
        << row.name;
    std::filesystem::remove(row.path);
  }
  const std::filesystem::path empty = write_file("empty", 0, "", "");
  // write_file puts out 8 length bytes whatever its arguments, so a file too short to hold them
  // has to be made by truncation.
  std::filesystem::resize_file(empty, 0);
  EXPECT_EQ(open_failure(empty), "Bad safetensor parameter file: 0 bytes hold no header length");
  std::filesystem::remove(empty);
  EXPECT_EQ(open_failure("/nonexistent/w.safetensors"), "No such file or directory");
}

// A program may choose a locale whose language translates the system's messages; the text of
// a failed open stays the system's own description. The locale is built here, since few
// systems have it installed.
TEST(BackingFiles, OpenFailuresReadTheSameWhateverTheLocale) {
  const base::testing::TempDir locales("backing-file-locales");
  const std::string build = fmt::format("localedef -i de_DE -f UTF-8 '{}/de_DE.UTF-8' >/dev/null 2>&1",
                                        locales.path().string());
  // The skip comes before the environment or the locale is touched, so there is nothing to
  // restore.
  if (std::system(build.c_str()) != 0) GTEST_SKIP() << "localedef cannot build de_DE.UTF-8";
  const char* former_path = std::getenv("LOCPATH");
  // The value is copied because setenv may invalidate the pointer from getenv. The optional keeps
  // an unset variable apart from an empty one, and the two are restored differently.
  const std::optional<std::string> kept_path = former_path ? std::optional<std::string>(former_path) : std::nullopt;
  // With a null locale setlocale only queries. Its result may be overwritten by the next call,
  // hence the copy.
  const std::string before = std::setlocale(LC_ALL, nullptr);
  ::setenv("LOCPATH", locales.path().c_str(), 1);
  // LOCPATH has to be set by now, since the C library looks there for the new locale during this
  // call.
  const bool set = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
  // The locale may load while the message translations are not installed. The check of the failure
  // text would then pass without proving anything, so this case is skipped below.
  const bool translated = set && std::string(std::strerror(ENOENT)) != "No such file or directory";
  const std::string failure = open_failure("/nonexistent/w.safetensors");
  // The former state is put back before the skip and the expectation, because GTEST_SKIP leaves
  // the function and later tests in this process would run in German.
  std::setlocale(LC_ALL, before.c_str());
  if (kept_path) {
    ::setenv("LOCPATH", kept_path->c_str(), 1);
  } else {
    ::unsetenv("LOCPATH");
  }
  if (!translated) GTEST_SKIP() << "the system's messages have no German translation here";
  EXPECT_EQ(failure, "No such file or directory");
}

}  // namespace
}  // namespace generator
