// The `bench` submodule: `BenchConfig`, one benchmark's description, and `BenchRunner`, which
// runs it once. `run` returns an awaitable that prints the report, or writes the result file
// with the environment's description, when the run is over.
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/debug.h"
#include "base/io_error.h"
#include "base/text_file.h"
#include "bench/bench_config.h"
#include "bench/bench_workload.h"
#include "bench/environment_report.h"
#include "bench/run_flow.h"
#include "compiler/compiler_config_file.h"
#include "rt-python/awaitable.h"
#include "rt-python/blocking.h"
#include "rt-python/interpreter_gate.h"
#include "rt-python/py_readers.h"
#include "rt-python/py_support.h"
#include "rt-python/runtime.h"
#include "rt-python/submodules.h"

namespace rt_python {

namespace {

constexpr const char* kRunnerUsed = "This BenchRunner is already used. BenchRunner can only be used once.";
constexpr const char* kInvalidCompilerConfig =
    "Invalid CompilerConfig file. Run with default configurations for now.\n";

struct PyBenchConfig {
  bench::BenchConfig config;
};

struct PyBenchRunner {
  std::optional<bench::BenchConfig> config;
  bench::BenchWorkload workload = bench::BenchWorkload::Latency;
  std::string model_path;
};

// Converts one argument; a conversion's TypeError names the parameter.
template <class Convert>
auto bench_argument(const char* name, Convert&& convert) {
  try {
    return convert();
  } catch (nb::python_error& error) {
    if (!error.matches(PyExc_TypeError)) throw;
    nb::raise_from(error, PyExc_TypeError, "argument '%s': wrong type", name);
  }
}

uint64_t bench_count(const char* name, nb::handle value) {
  return bench_argument(name, [&] { return to_unsigned(value); });
}

std::optional<uint64_t> bench_unsigned(const char* name, nb::handle value) {
  if (value.is_none()) return std::nullopt;
  return bench_count(name, value);
}

std::optional<std::string> bench_text(const char* name, nb::handle value) {
  if (value.is_none()) return std::nullopt;
  return bench_argument(name, [&] { return to_string(value); });
}

// A `bool`, or numpy's boolean scalar.
bool bench_bool(const char* name, nb::handle value) {
  return bench_argument(name, [&] {
    if (!PyBool_Check(value.ptr()) && !is_numpy_bool(value)) raise_cannot_convert(value, "PyBool");
    return PyObject_IsTrue(value.ptr()) == 1;
  });
}

// The configuration of the YAML file, or none after the warning; a warning made an error by
// the filters is raised as the fatal-error exception. The file is read without the interpreter
// lock: a path to a pipe or a slow file system waits without holding up the other threads.
std::optional<YAML::Node> bench_compiler_config(const std::string& path) {
  base::Result<YAML::Node, compiler::CompilerConfigError> loaded = [&path] {
    const ReleasedLock released;
    return compiler::compiler_config_from_yaml_file(path);
  }();
  if (loaded) return std::move(*loaded);
  try {
    warn_with_caller_frame(PyExc_Warning, kInvalidCompilerConfig + fmt::format("{:?}", base::dbg(loaded.error())));
  } catch (nb::python_error& error) {
    raise(fatal_error_class(), nb::str(error.value()).c_str());
  }
  return std::nullopt;
}

void construct_bench_config(PyBenchConfig* self, nb::handle model_path, nb::handle io_thread_num, nb::handle worker_num,
                            nb::handle devices, nb::handle batch_size, nb::handle min_query_count,
                            nb::handle min_duration, nb::handle compiler_config, nb::handle trace_output,
                            nb::handle verbose) {
  bench::BenchConfig config;
  config.model_path = bench_argument("model_path", [&] { return to_string(model_path); });
  config.io_thread_num = bench_count("io_thread_num", io_thread_num);
  config.worker_num = bench_count("worker_num", worker_num);
  config.devices = bench_text("devices", devices);
  config.batch_size = bench_unsigned("batch_size", batch_size);
  config.min_query_count = bench_unsigned("min_query_count", min_query_count);
  config.input_count = config.min_query_count;
  const uint64_t seconds = bench_count("min_duration", min_duration);
  const std::optional<std::string> compiler_config_path = bench_text("compiler_config", compiler_config);
  config.trace_output = bench_text("trace_output", trace_output);
  config.verbose = bench_bool("verbose", verbose);
  // Durations hold whole seconds up to what their nanoseconds can count.
  config.min_duration =
      seconds > static_cast<uint64_t>(bench::Duration::max().count() / 1'000'000'000)
          ? bench::Duration::max()
          : std::chrono::duration_cast<bench::Duration>(std::chrono::seconds(static_cast<int64_t>(seconds)));
  if (compiler_config_path) config.compiler_config = bench_compiler_config(*compiler_config_path);
  new (self) PyBenchConfig{std::move(config)};
}

void construct_bench_runner(PyBenchRunner* self, nb::handle config_argument, nb::handle workload) {
  const PyBenchConfig& config = *bench_argument("config", [&] {
    const PyBenchConfig* given = nullptr;
    if (!nb::try_cast(config_argument, given) || given == nullptr) raise_cannot_convert(config_argument, "BenchConfig");
    return given;
  });
  const std::string text = bench_argument("workload", [&] { return to_string(workload); });
  base::Result<bench::BenchWorkload, bench::BenchError> parsed = bench::parse_workload(text);
  if (!parsed) raise(PyExc_ValueError, "Invalid workload type");
  bench::BenchConfig copy = config.config;
  if (copy.compiler_config) copy.compiler_config = YAML::Clone(*copy.compiler_config);
  std::string path = copy.model_path;
  new (self) PyBenchRunner{std::move(copy), *parsed, std::move(path)};
}

std::string os_error_text(int error) { return fmt::format("{}", base::IoError::from_os_error(error)); }

// The process's file-creation mask, read without changing it (umask() would, for every
// thread); 022 where the system does not tell.
mode_t file_creation_mask() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Umask:", 0) == 0) return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
  }
  return 022;
}

// Writes the whole text into the file that `path` names, opened for writing as it stands.
std::optional<std::string> write_into(const std::string& path, const std::string& text) {
  const int fd = base::open_uninterrupted(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return os_error_text(errno);
  int failure = 0;
  if (base::Result<void, base::IoError> written = base::write_all(fd, text); !written) {
    failure = written.error().raw_os_error().value_or(EIO);
  }
  if (::close(fd) != 0 && failure == 0) failure = errno;
  if (failure == 0) return std::nullopt;
  return os_error_text(failure);
}

// Writes the whole text to a new file beside `path`, then renames it over `path`, so that a
// reader finds either the former file or the whole new one. The system error's text, if any.
// Where no such file can be made (a name that the suffix makes too long, a directory the
// process may not write to) the file is written into as it stands. `former` is the status of
// the file that stands at `path`, if any.
std::optional<std::string> replace_file(const std::string& path, const std::string& text, const struct stat* former) {
  std::string temporary = path + ".XXXXXX";
  const int fd = ::mkstemp(temporary.data());
  if (fd < 0) return write_into(path, text);
  // A former file keeps its owner and permissions, as when it is written into: a private
  // result stays private. One whose owner or group this process cannot give is written into.
  if (former != nullptr && ::fchown(fd, former->st_uid, former->st_gid) != 0) {
    ::close(fd);
    ::unlink(temporary.c_str());
    return write_into(path, text);
  }
  int failure = 0;
  if (base::Result<void, base::IoError> written = base::write_all(fd, text); !written) {
    failure = written.error().raw_os_error().value_or(EIO);
  }
  // A new result file gets the permissions a file created in its place would have had.
  const mode_t mode = former != nullptr ? former->st_mode & 0777 : 0666 & ~file_creation_mask();
  if (failure == 0 && ::fchmod(fd, mode) != 0) failure = errno;
  if (::close(fd) != 0 && failure == 0) failure = errno;
  if (failure == 0 && ::rename(temporary.c_str(), path.c_str()) != 0) failure = errno;
  if (failure == 0) return std::nullopt;
  ::unlink(temporary.c_str());
  return os_error_text(failure);
}

// A regular file (also through symbolic links, which stay) or a new name is replaced whole
// (replace_file); anything else that is there (a device such as /dev/null, a FIFO, a link to
// nothing) is written into, since a rename would put a regular file in its place, and so is a
// file of several names, each of which must read the new result.
std::optional<std::string> replace_result_file(const std::string& path, const std::string& text) {
  struct stat status{};
  if (::stat(path.c_str(), &status) == 0) {
    if (!S_ISREG(status.st_mode) || status.st_nlink > 1) return write_into(path, text);
    // A target whose whole name is beyond what the system resolves is written into.
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return write_into(path, text);
    const std::string target(resolved);
    std::free(resolved);
    return replace_file(target, text, &status);
  }
  if (::lstat(path.c_str(), &status) == 0) return write_into(path, text);
  return replace_file(path, text, nullptr);
}

base::async::Task<PyOutcome> run_bench(bench::BenchConfig config, bench::BenchWorkload workload,
                                       std::optional<std::string> result_path, std::string model_path) {
  auto running = std::make_shared<std::atomic<bool>>(true);
  auto flow = bench::run_model_bench(std::move(config), workload, std::move(running), with_device_text);
  base::Result<bench::BenchResult, base::Report> result = co_await std::move(flow);
  if (!result) {
    co_return [message = result.error().message()]() -> nb::object { raise(PyExc_RuntimeError, message); };
  }
  if (!result_path) {
    // Written whole at descriptor 1 after what the native stream holds, off the runtime's
    // threads (a pipe that nobody reads holds the write); a report that could not be written
    // is an error, not a run that ended well.
    auto printing = base::async::spawn_blocking([report = result->report_text() + "\n"] {
      std::fflush(stdout);
      base::Result<void, base::IoError> written = base::write_all(STDOUT_FILENO, report);
      return written ? std::nullopt : std::optional(os_error_text(written.error().raw_os_error().value_or(EIO)));
    });
    const std::optional<std::string> failure = co_await std::move(printing);
    if (failure) co_return [message = *failure]() -> nb::object { raise(PyExc_OSError, message); };
    co_return [] { return nb::none(); };
  }
  if (auto checked = base::check_no_nul(*result_path); !checked) {
    co_return [message = checked.error().message()]() -> nb::object { raise(PyExc_OSError, message); };
  }
  // The environment is collected before the file is touched, so that a failed collection
  // leaves the former result in place.
  auto collecting = base::async::spawn_blocking([&result, &model_path] {
    base::Result<bench::BenchResultFile, base::Report> file = bench::collect_result_file(*result, model_path);
    if (!file) throw std::runtime_error(file.error().message());
    base::Result<std::string, base::Report> json = bench::result_file_json(*file);
    if (!json) throw std::runtime_error(json.error().message());
    return std::move(*json);
  });
  const std::string json = co_await std::move(collecting);
  auto writing = base::async::spawn_blocking([&] { return replace_result_file(*result_path, json); });
  const std::optional<std::string> failure = co_await std::move(writing);
  if (failure) co_return [message = *failure]() -> nb::object { raise(PyExc_OSError, message); };
  co_return [] { return nb::none(); };
}

nb::object run_bench_runner(PyBenchRunner& self, nb::handle bench_result_path) {
  std::optional<std::string> result_path = bench_text("bench_result_path", bench_result_path);
  if (!self.config) raise(fatal_error_class(), kRunnerUsed);
  bench::BenchConfig config = std::move(*self.config);
  self.config.reset();
  return future_into_awaitable(run_bench(std::move(config), self.workload, std::move(result_path), self.model_path));
}

}  // namespace

void fill_bench(nb::module_ module) {
  nb::class_<PyBenchConfig> config(module, "BenchConfig", nb::is_final());
  // Every argument reaches the body, None too, so that each is converted in parameter order
  // and a refusal names its parameter.
  config.def("__init__", &construct_bench_config, nb::arg("model_path").none(), nb::arg("io_thread_num").none() = 1,
             nb::arg("worker_num").none() = 1, nb::arg("devices").none() = nb::none(),
             nb::arg("batch_size").none() = nb::none(), nb::arg("min_query_count").none() = 1,
             nb::arg("min_duration").none() = 0, nb::arg("compiler_config").none() = nb::none(),
             nb::arg("trace_output").none() = nb::none(), nb::arg("verbose").none() = false);
  set_class_traits(config,
                   "(model_path, io_thread_num=1, worker_num=1, devices=None, batch_size=None, min_query_count=1, "
                   "min_duration=0, compiler_config=None, trace_output=None, verbose=False)");
  set_method_signature(config, "__init__",
                       "($self, /, model_path, io_thread_num=1, worker_num=1, devices=None, batch_size=None, "
                       "min_query_count=1, min_duration=0, compiler_config=None, trace_output=None, verbose=False)");
  add_attribute(module, "BenchConfig", config);

  nb::class_<PyBenchRunner> runner(module, "BenchRunner", nb::is_final());
  runner.def("__init__", &construct_bench_runner, nb::arg("config").none(), nb::arg("workload").none() = "L");
  runner.def("run", &run_bench_runner, nb::arg("bench_result_path").none() = nb::none());
  set_class_traits(runner, "(config, workload=\"L\")");
  set_method_signature(runner, "__init__", "($self, /, config, workload=\"L\")");
  set_method_signature(runner, "run", "($self, bench_result_path=None)");
  add_attribute(module, "BenchRunner", runner);
}

}  // namespace rt_python
