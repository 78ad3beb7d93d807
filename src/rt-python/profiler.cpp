/*
 * Records telemetry spans of the chosen categories into a descriptor while a Python context is
 * entered, and for the CSV format turns the recorded text into a table when the context ends.
 * Construction builds the exporter and puts it in a filtered layer, entering moves that layer into
 * telemetry::enable and keeps the returned guard, and exiting drops the guard before reading the
 * file back. Pausing and resuming act on that same guard, so they work only between entry and
 * exit. The exporter writes through a duplicate of the descriptor that the profile keeps, and
 * reading uses another duplicate.
 */
#include "rt-python/profiler.h"

#include <fcntl.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/debug.h"
#include "base/event.h"
#include "base/panic.h"
#include "rt-python/enumeration.h"
#include "rt-python/interpreter_gate.h"
#include "rt-python/record_span.h"
#include "rt-python/submodules.h"
#include "telemetry/exporter_chrome.h"
#include "telemetry/exporter_csv.h"
#include "telemetry/exporter_filter.h"
#include "telemetry/frame/csv_read.h"
#include "telemetry/frame/profile_reports.h"

namespace rt_python {

namespace {

enum class Resource : uint8_t { Cpu, Npu, All };

// Listed in the order of the enumerators, as the format names below follow RecordFormat; a new
// enumerator needs its name at the same position.
constexpr std::array<const char*, 3> kResourceNames = {"Cpu", "Npu", "All"};
constexpr std::array<const char*, 2> kRecordFormatNames = {"ChromeTrace", "PandasDataFrame"};

// Serves both the exporters' filtering and Python's valid_cats, so a change shows in both. The
// list for All is written out by hand: a category added to Cpu or Npu has to be added there too.
std::vector<std::string> resource_categories(Resource resource) {
  switch (resource) {
    case Resource::Cpu: return {"extop", "hal", "Runtime", "SDK"};
    case Resource::Npu: return {"npu"};
    case Resource::All: return {"npu", "extop", "hal", "Runtime", "SDK"};
  }
  base::panic_unreachable();
}

// The record columns beyond the span's ids and times.
const std::vector<std::string> kExportFields = {
    "cat", "name", "thread.id", "dram_base", "pe_index", "execution_index", "instruction_index", "operator_index"};

constexpr size_t kChromeBufferSize = 8192;

// The symbolic name and the description, "EMFILE: Too many open files". A descriptor that is
// not open reads "EBADF: Bad file number", the classic description, where the C library says
// "Bad file descriptor".
std::string os_error_text(int error) {
  // Both lookups give null for a number the C library does not know, which then reads "E?: unknown
  // error".
  const char* name = strerrorname_np(error);
  const char* description = error == EBADF ? "Bad file number" : strerrordesc_np(error);
  return std::string(name != nullptr ? name : "E?") + ": " + (description != nullptr ? description : "unknown error");
}

// The copy has its own lifetime but shares the file position with the original, so writes through
// one move the other's position as well.
int duplicate(int fd) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) raise_profiler_error(os_error_text(errno));
  return copy;
}

// An unnamed file for reading and writing in TMPDIR (else /tmp); where the file system cannot
// make one, a named one removed at once.
int unnamed_temporary_file() {
  const char* tmpdir = std::getenv("TMPDIR");
  const std::string dir = tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp";
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  // mkostemp replaces the X characters in place, so it needs this string's own writable buffer;
  // the unlink below then uses the resulting name.
  std::string path = dir + "/.tmpXXXXXX";
  fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) raise_profiler_error(os_error_text(errno));
  ::unlink(path.c_str());
  // Unlinking removed only the name; the data lives until the last descriptor for the file is
  // closed.
  return fd;
}

// With a "file" argument the number from its fileno() is used as it is, neither duplicated nor
// closed by the profile, so the caller has to keep that file open for as long as the profile reads
// it.
int record_descriptor(const nb::kwargs& kwargs) {
  if (!kwargs.contains("file")) return unnamed_temporary_file();
  nb::object fileno = nb::getattr(kwargs["file"], "fileno")();
  const long long value = PyLong_AsLongLong(fileno.ptr());
  // -1 is both the error mark and a possible value. A fileno() that really returns -1 passes here,
  // and duplicate then raises "EBADF: Bad file number".
  if (value == -1 && PyErr_Occurred()) throw nb::python_error();
  if (value < INT_MIN || value > INT_MAX) raise(PyExc_OverflowError, "fileno() returned no 32-bit integer");
  return static_cast<int>(value);
}

// The Chrome exporter gets its categories from a filter around it, while the CSV exporter takes
// them itself, together with the extra columns.
std::unique_ptr<telemetry::SpanExporter> make_exporter(RecordFormat format, int write_fd,
                                                       std::vector<std::string> categories) {
  if (format == RecordFormat::ChromeTrace) {
    return std::make_unique<telemetry::exporter::FilterExporter>(
        std::move(categories), std::make_unique<telemetry::exporter::chrome::Exporter>(
                                   telemetry::OutputFile::adopt(write_fd, kChromeBufferSize)));
  }
  auto csv =
      telemetry::exporter::CsvExporter::create(telemetry::OutputFile::adopt(write_fd, 0), categories, kExportFields);
  if (!csv) base::panic("failed to write the header of the record file: " + fmt::format("{}", csv.error()));
  return std::move(*csv);
}

void construct_profile(Profile* self, const EnumerationValue<Resource>& resource,
                       const EnumerationValue<RecordFormat>& format, const nb::kwargs& kwargs) {
  const int fd = record_descriptor(kwargs);
  const bool owns_fd = !kwargs.contains("file");
  try {
    // The exporter and the profiler are made before the placement new, so a failure in either
    // leaves no Profile constructed in `self`. The exporter gets a duplicate, and `fd` stays with
    // the profile for reading back.
    auto exporter = make_exporter(format.kind, duplicate(fd), resource_categories(resource.kind));
    auto profiler = telemetry::TelemetryProfiler::create(std::move(exporter), telemetry::BatchSettings{});
    auto* profile = new (self) Profile();
    profile->inner = std::make_unique<telemetry::Filtered>(
        std::move(profiler), [](const telemetry::Metadata& metadata) { return metadata.target == "telemetry"; });
    profile->fd = fd;
    profile->owns_fd = owns_fd;
    profile->format = format.kind;
  } catch (...) {
    // The temporary file goes with the profile that was not made.
    if (owns_fd) ::close(fd);
    throw;
  }
}

// Types of the record columns that hold ids as hexadecimal texts and of the texts; the others
// are inferred.
const telemetry::frame::CsvOptions& record_csv_options() {
  static const telemetry::frame::CsvOptions options = [] {
    telemetry::frame::CsvOptions o;
    // An id whose hexadecimal digits all happen to be decimal, such as 0012, could otherwise be
    // inferred as a number and lose its leading zeros.
    for (const char* name : {"trace_id", "parent_span_id", "span_id", "cat", "name"}) {
      o.column_types.emplace(name, telemetry::frame::ColumnType::String);
    }
    return o;
  }();
  return options;
}

nb::object enter_profile(nb::handle self_object) {
  Profile& self = nb::cast<Profile&>(self_object);
  BorrowFlag::Exclusive borrow(self.borrow);
  // The layer is moved out on entry and never put back, so a profile can be entered once; a second
  // entry fails here even after the context has ended.
  if (!self.inner) raise_profiler_error("Profiler is already enabled");
  auto guard = telemetry::enable(std::move(self.inner));
  if (!guard) raise_profiler_error(fmt::format("{}", guard.error()));
  self.guard = std::move(*guard);
  return nb::borrow(self_object);
}

// The exception arguments are ignored and None is returned, so an exception from the with block
// goes on to the caller.
void exit_profile(Profile& self, nb::handle, nb::handle, nb::handle) {
  BorrowFlag::Exclusive borrow(self.borrow);
  if (!self.guard) raise_profiler_error("Profiler context is ended without enabled");
  {
    // Ending the recording waits for the exporter, which needs no Python.
    const ReleasedLock released;
    self.guard.reset();
  }
  // A Chrome trace leaves `df` empty, so the methods that need the table raise "DataFrame is
  // empty." for it.
  if (self.format == RecordFormat::ChromeTrace) return;
  std::string text;
  try {
    text = read_record_file(self.fd);
  } catch (const std::runtime_error& error) {
    raise_profiler_error(std::string("Failed to parse csv file: ") + error.what());
  }
  auto records = telemetry::frame::read_csv(text, record_csv_options());
  if (!records) raise_profiler_error("Failed to parse csv file: " + records.error());
  auto table = telemetry::frame::with_duration(*records);
  if (!table) raise_profiler_error("Failed to execute expression on dataframe: " + table.error());
  // Set only after reading, parsing and the duration step have all succeeded; a failure in any of
  // them leaves `df` empty with the recording already ended.
  self.df = std::move(*table);
}

void pause_profile(Profile& self, bool pause) {
  BorrowFlag::Shared borrow(self.borrow);
  if (!self.guard) base::panic("Profiler is not enabled yet");
  if (pause) {
    self.guard->pause();
  } else {
    self.guard->resume();
  }
}

}  // namespace

// A guard is still here when the profile is destroyed without an exit; it is dropped with the lock
// released, as in exit_profile, and before the descriptor is closed.
Profile::~Profile() {
  if (guard) {
    const ReleasedLock released;
    guard.reset();
  }
  if (owns_fd) ::close(fd);
}

void raise_profiler_error(std::string_view message) { raise(profiler_error_class(), message); }

std::string read_record_file(int fd) {
  const int copy = duplicate(fd);
  std::string text;
  char buffer[1 << 16];
  while (true) {
    // The bytes collected so far are the next offset. A file of 100000 bytes typically gives 65536
    // at offset 0, 34464 at 65536, then 0 at 100000, which ends the loop. A descriptor that cannot
    // seek, such as a pipe, fails with ESPIPE.
    const ssize_t got = ::pread(copy, buffer, sizeof buffer, static_cast<off_t>(text.size()));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      // Saved first, because close may overwrite errno.
      const int error = errno;
      ::close(copy);
      throw std::runtime_error(fmt::format("{} (os error {})", strerrordesc_np(error), error));
    }
    if (got == 0) break;
    text.append(buffer, static_cast<size_t>(got));
  }
  ::close(copy);
  return text;
}

void fill_profiler(nb::module_ module) {
  nb::class_<Profile> profile(module, "profile", nb::is_final());
  // The enumerations are bound before profile's "__init__" is defined, since its default arguments
  // are turned into Python objects at that moment and need their types registered.
  auto resource = bind_enumeration<Resource>(module, "Resource", kResourceNames);
  resource.def("valid_cats", [](const EnumerationValue<Resource>& self) { return resource_categories(self.kind); });
  auto format = bind_enumeration<RecordFormat>(module, "RecordFormat", kRecordFormatNames);
  bind_record_span_class(module, RecordSpanKind::Profiler);

  profile.def("__init__", &construct_profile, nb::arg("resource") = EnumerationValue<Resource>{Resource::All},
              nb::arg("format") = EnumerationValue<RecordFormat>{RecordFormat::ChromeTrace}, nb::arg("kwargs"));
  profile.def("__enter__", &enter_profile);
  // A with block that ends normally passes None for all three arguments, which .none() lets
  // through.
  profile.def("__exit__", &exit_profile, nb::arg("_exc_type").none(), nb::arg("_exc_value").none(),
              nb::arg("_traceback").none());
  profile.def(
      "record",
      [](Profile& self, nb::str name) {
        BorrowFlag::Shared borrow(self.borrow);
        // "SDK" is in the category lists of Cpu and All but not in that of Npu. The guard is not
        // checked, so the call does not require an entered profile.
        return new_record_span(RecordSpanKind::Profiler, utf8_text(name), "SDK", {});
      },
      nb::arg("name"));
  profile.def("resume", [](Profile& self) { pause_profile(self, false); });
  profile.def("pause", [](Profile& self) { pause_profile(self, true); });
  bind_profile_frames(profile);

  set_class_traits(profile, "(resource=..., format=..., **kwargs)");
  set_method_signature(profile, "__init__", "($self, /, resource=..., format=..., **kwargs)");
  set_class_traits(resource);
  set_class_traits(format);
  set_method_signature(profile, "__enter__", "($self)");
  set_method_signature(profile, "__exit__", "($self, _exc_type, _exc_value, _traceback)");
  set_method_signature(profile, "record", "($self, name)");
  set_method_signature(profile, "resume", "($self)");
  set_method_signature(profile, "pause", "($self)");
  set_method_signature(resource, "valid_cats", "($self)");
  for (const char* name : {"profile", "RecordFormat", "Resource"}) {
    add_attribute(module, name, nb::getattr(module, name));
  }
}

}  // namespace rt_python
