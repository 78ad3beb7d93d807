/*
 * Checks the kind, number and two printed forms of an IoError made from an errno number, from a
 * kind with text or from errno itself, and the lookup of names and descriptions by number.
 */
#include "base/io_error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace base {
namespace {

TEST(IoError, OsErrorsPrintTheirDescriptionAndNumber) {
  // ENXIO has a system text yet no kind of its own; 41, which Linux leaves unassigned, and -3
  // still keep their number and print it twice.
  const struct {
    int os_error;
    IoErrorKind kind;
    const char* display;
  } cases[] = {
      {ENOENT, IoErrorKind::NotFound, "No such file or directory (os error 2)"},
      {EACCES, IoErrorKind::PermissionDenied, "Permission denied (os error 13)"},
      {EBUSY, IoErrorKind::ResourceBusy, "Device or resource busy (os error 16)"},
      {ENXIO, IoErrorKind::Uncategorized, "No such device or address (os error 6)"},
      {41, IoErrorKind::Uncategorized, "Unknown error 41 (os error 41)"},
      {-3, IoErrorKind::Uncategorized, "Unknown error -3 (os error -3)"},
  };
  for (const auto& c : cases) {
    const IoError error = IoError::from_os_error(c.os_error);
    EXPECT_EQ(error.kind(), c.kind) << c.os_error;
    EXPECT_EQ(error.raw_os_error(), c.os_error);
    EXPECT_EQ(fmt::format("{}", error), c.display);
  }
  EXPECT_EQ(fmt::format("{:?}", IoError::from_os_error(ENOENT)),
            "Os { code: 2, kind: NotFound, message: \"No such file or directory\" }");
}

TEST(IoError, KindAndTextErrorsPrintTheText) {
  const IoError error(IoErrorKind::InvalidInput, "invalid device ID");
  // No errno number lies behind this error, so the optional is empty rather than 0.
  EXPECT_EQ(error.raw_os_error(), std::nullopt);
  EXPECT_EQ(fmt::format("{}", error), "invalid device ID");
  EXPECT_EQ(fmt::format("{:?}", error), "Custom { kind: InvalidInput, error: \"invalid device ID\" }");
  // Equality includes the kind, so the same text is not enough.
  EXPECT_NE(error, IoError(IoErrorKind::Other, "invalid device ID"));
}

TEST(IoError, LastOsErrorReadsErrno) {
  // Set directly before the read, because a library call in between could change errno.
  errno = EINTR;
  const IoError error = IoError::last_os_error();
  EXPECT_EQ(error.kind(), IoErrorKind::Interrupted);
  EXPECT_EQ(error.raw_os_error(), EINTR);
}

TEST(IoError, OsErrorNames) {
  EXPECT_EQ(os_error_name(EBUSY), "EBUSY");
  EXPECT_EQ(os_error_description(EBUSY), "Device or resource busy");
  EXPECT_EQ(os_error_name(133), "EHWPOISON");
  // 0 and 41 are gaps, -1 lies below the range and 134 is one past EHWPOISON.
  for (const int unknown : {0, -1, 41, 134}) {
    EXPECT_EQ(os_error_name(unknown), std::nullopt) << unknown;
    EXPECT_EQ(os_error_description(unknown), std::nullopt) << unknown;
  }
}

}  // namespace
}  // namespace base
