/*
 * Pins down how device-layer errors turn into text: the plain form a user reads, the debug form
 * that wraps the payload in its alternative's name, and the list of causes a report shows below
 * the message. A HalError is built from many kinds of source, among them an OS error, a library
 * loading error, a card status and a bare errno, and is then formatted through fmt. Further tests
 * cover the buffer a failed transfer carries and the step from a raw native status to a result.
 */
#include "hal2/hal_error.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "base/error_report.h"

namespace hal2 {
namespace {

// Each row goes from a raw code to the status and on to two texts: the debug form gives the
// enumerator's name, the plain form the message. Both are compared letter by letter, so a change
// of spelling in either breaks the row.
TEST(PertStatus, NamesAndMessagesAsTheCardDefinesThem) {
  const struct {
    uint32_t code;
    const char* name;
    const char* message;
  } cases[] = {
      {0, "Success", "Success"},
      {1, "InvalidConfig", "Invalid configuration"},
      {21, "IncompatibleConfiguration", "Incompatible confiugration"},
      {25, "ProgramBinaryFrmoDramFailed", "Program binary from dram failed"},
      {32, "SendOperandFailed", "Send oeprand failed"},
      {44, "ProfileInProgress", "Profiling in progress within pert"},
      {46, "NotifyAwaitOverflow", "Notify or Await map overflow"},
  };
  for (const auto& c : cases) {
    const auto status = pert_status_from_code(c.code);
    // An assertion, because the next lines dereference the optional.
    ASSERT_TRUE(status.has_value()) << c.code;
    EXPECT_EQ(fmt::format("{:?}", *status), c.name);
    EXPECT_EQ(fmt::format("{}", *status), c.message);
  }
  // 47 comes right after 46, the highest code in the table, and yields no status at all.
  EXPECT_EQ(pert_status_from_code(47), std::nullopt);
}

TEST(HalError, Messages) {
  // The last field marks an attempt as internal. The text of such an attempt is left out of the
  // combined message, so "dlopen failed" appears nowhere in the expected text and a fixed hint
  // stands in its place.
  const auto attempts = OpenAttemptErrors{{
      {"Morvanth", "No such file or directory (os error 2)", false},
      {"Ziv", "dlopen failed", true},
  }};
  // The errno rows show the lookup by number: 133 still has a name, while 0, the gap at 41, 134
  // and the negative -5 share one fallback text. An OpenAttempt without attempts still prints its
  // heading line.
  const struct {
    HalError error;
    const char* message;
  } cases[] = {
      {base::IoError::from_os_error(ENOENT), "No such file or directory (os error 2)"},
      {base::IoError(base::IoErrorKind::InvalidInput, "invalid device ID"), "invalid device ID"},
      {LoadingError(loading_error::DlOpen{"libmorvanth.so: cannot open shared object file"}),
       "libmorvanth.so: cannot open shared object file"},
      {LoadingError(loading_error::DlSymUnknown{}), "dlsym failed, but system did not report the error"},
      {LoadingError(loading_error::CreateCStringWithTrailing{"x"}),
       "could not create a C string from bytes with trailing null"},
      {LoadingError(loading_error::IncompatibleSize{}), "requested type cannot possibly work"},
      {PertStatus::IncompatibleConfiguration, "Incompatible confiugration"},
      {hal_error::Errno{EBUSY}, "EBUSY: Device or resource busy"},
      {hal_error::Errno{EINVAL}, "EINVAL: Invalid argument"},
      {hal_error::Errno{133}, "EHWPOISON: Memory page has hardware error"},
      {hal_error::Errno{0}, "UnknownErrno: Unknown errno"},
      {hal_error::Errno{41}, "UnknownErrno: Unknown errno"},
      {hal_error::Errno{134}, "UnknownErrno: Unknown errno"},
      {hal_error::Errno{-5}, "UnknownErrno: Unknown errno"},
      {hal_error::Peer{"peer not found"}, "invalid peer: peer not found"},
      {hal_error::MemoryFusion{"memory fusion only available for a same NPU"},
       "invalid memory fusion: memory fusion only available for a same NPU"},
      {hal_error::Open{"no way"}, "invalid open: no way"},
      {hal_error::OpenAttempt{attempts},
       "failed to open any NPU: \n"
       "- Morvanth: No such file or directory (os error 2)\n"
       "- Ziv (internal): You can ignore this if you are not in VelmoraAI\n"},
      {hal_error::OpenAttempt{}, "failed to open any NPU: \n"},
  };
  for (const auto& c : cases) EXPECT_EQ(fmt::format("{}", c.error), c.message);
}

// Strings appear quoted and enumerators bare. An Errno shows its symbol instead of its number, so
// 200, which has none, prints as UnknownErrno and the number is lost.
TEST(HalError, DebugForms) {
  EXPECT_EQ(fmt::format("{:?}", HalError(hal_error::Peer{"duplicated peer"})), R"(Peer("duplicated peer"))");
  EXPECT_EQ(fmt::format("{:?}", HalError(PertStatus::ProgramBinaryFrmoDramFailed)),
            "Library(ProgramBinaryFrmoDramFailed)");
  EXPECT_EQ(fmt::format("{:?}", HalError(hal_error::Errno{EBUSY})), "Errno(EBUSY)");
  EXPECT_EQ(fmt::format("{:?}", HalError(hal_error::Errno{200})), "Errno(UnknownErrno)");
  EXPECT_EQ(fmt::format("{:?}", HalError(base::IoError(base::IoErrorKind::NotFound, "gone"))),
            R"(Io(Custom { kind: NotFound, error: "gone" }))");
  EXPECT_EQ(
      fmt::format("{:?}", HalError(hal_error::OpenAttempt{{{{"Morvanth", "m", false}}}})),
      R"(OpenAttempt(OpenAttemptErrors([OpenAttemptError { variant: "Morvanth", message: "m", internal: false }])))");
  EXPECT_EQ(fmt::format("{:?}", HalError(LoadingError(loading_error::DlOpen{"x"}))),
            R"(Loading(DlOpen { description: "x" }))");
}

// A failed transfer prints like its OS error; its buffer goes back to the owner when the
// error is dropped.
TEST(HalError, BufCarriesTheBufferBackToItsOwner) {
  bool returned = false;
  std::byte storage[16];
  {
    // A shared_ptr made from a null pointer and a deleter still runs the deleter when its last
    // reference goes, so the flag records the release without any real allocation.
    const std::shared_ptr<void> owner(nullptr, [&](void*) { returned = true; });
    HalError error = hal_error::Buf{base::IoError::from_os_error(EIO), IoBuffer({{storage, 16}}, {16}, owner)};
    EXPECT_EQ(fmt::format("{}", error), "Input/output error (os error 5)");
    EXPECT_EQ(fmt::format("{:?}", error), R"(Buf(Os { code: 5, kind: Uncategorized, message: "Input/output error" }))");
    // The carried OS error is listed as a cause here, although a plain IoError has none, as the
    // next test shows.
    EXPECT_EQ(error_causes(error), std::vector<std::string>{"Input/output error (os error 5)"});
    const HalError moved = std::move(error);
    // The move must not release the buffer. The flag changes only at the end of the block, once
    // both the moved-to error and the local owner are gone.
    EXPECT_FALSE(returned);
  }
  EXPECT_TRUE(returned);
}

TEST(HalError, CausesAndReports) {
  // The detail of a CreateCString error goes into the causes and not into the message, whereas
  // DlOpen puts its description into the message and has no cause.
  const HalError c_string =
      LoadingError(loading_error::CreateCString{"nul byte found in provided data at position: 3"});
  EXPECT_EQ(error_causes(c_string), std::vector<std::string>{"nul byte found in provided data at position: 3"});
  const base::Report report = base::to_report(c_string);
  EXPECT_EQ(report.message(), "could not create a C string from bytes");
  EXPECT_EQ(report.causes(), std::vector<std::string>{"nul byte found in provided data at position: 3"});
  for (const HalError& none : {HalError(base::IoError::from_os_error(ENOENT)), HalError(PertStatus::NoDevice),
                               HalError(LoadingError(loading_error::DlOpen{"x"})), HalError(hal_error::Peer{"p"})}) {
    EXPECT_TRUE(error_causes(none).empty()) << fmt::format("{:?}", none);
    EXPECT_TRUE(base::to_report(none).causes().empty());
  }
}

TEST(HalError, NativeStatuses) {
  EXPECT_TRUE(check_native_status(0).has_value());
  const auto busy = check_native_status(33);
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(fmt::format("{:?}", busy.error()), "Library(DeviceBusy)");
  // Codes without a status still fail, and the message keeps the number. The second value is the
  // largest uint32_t and must print unsigned, not as -1.
  for (const uint32_t unexpected : {47u, 4294967295u}) {
    const auto failed = check_native_status(unexpected);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(fmt::format("{}", failed.error()), fmt::format("Unexpected native error: {}", unexpected));
  }
}

}  // namespace
}  // namespace hal2
