// Profile records read back from the card: tensor-unit profile queue words and the 16-byte
// records of the card runtime's profile buffer. Begin and end stamps of each item are paired
// and their cycle counts turned into wall-clock times from a base point and the profiling
// clock. The bytes come from the device: counts are clipped to the buffer, and frequencies,
// buffer sizes and times out of range are errors.
#pragma once

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "base/reflect.h"
#include "base/result.h"

namespace device_runtime::profile {

inline constexpr uint32_t kDefaultProfilingFrequencyMhz = 2000;

using ProfileTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// One queue word: uid in bits 0-13, cycle in bits 16-63.
struct ProfileQueueEntry {
  uint64_t uid = 0;
  uint64_t cycle = 0;
  bool flag = false;
  friend bool operator==(const ProfileQueueEntry&, const ProfileQueueEntry&) = default;
};
VL_RECORD(ProfileQueueEntry, "ProfileQueueEntry", uid, cycle, flag)

// A record as read: item identifier (8 bytes), item kind (1), one unused byte, cycle (6).
struct PertProfileRecord {
  std::array<uint8_t, 16> bytes{};
  uint64_t item() const;
  uint8_t kind() const { return bytes[8]; }
  uint64_t cycle() const;
  friend bool operator==(const PertProfileRecord&, const PertProfileRecord&) = default;
};
VL_TUPLE_RECORD(PertProfileRecord, "PertProfileRecord", bytes)

// A wall-clock time known to match a device cycle count.
struct ProfileBase {
  ProfileTime time;
  uint64_t cycle = 0;
};

template <class Record>
struct ProfileInterval {
  ProfileTime begin;
  ProfileTime end;
  Record record;  // the end stamp
  uint64_t begin_cycle = 0;
  uint64_t end_cycle = 0;
  friend bool operator==(const ProfileInterval&, const ProfileInterval&) = default;
};

// The time of a cycle stamp, and whether the stamp lies before the base point.
struct CycleTime {
  bool before_base = false;
  ProfileTime time;
  friend bool operator==(const CycleTime&, const CycleTime&) = default;
};

namespace profile_error {
struct ZeroFrequency {
  friend bool operator==(const ZeroFrequency&, const ZeroFrequency&) = default;
};
VL_RECORD(ZeroFrequency, "ZeroFrequency")
struct ShortBuffer {
  uint64_t size = 0;
  friend bool operator==(const ShortBuffer&, const ShortBuffer&) = default;
};
VL_RECORD(ShortBuffer, "ShortBuffer", size)
struct TimeOutOfRange {
  uint64_t cycle = 0;
  friend bool operator==(const TimeOutOfRange&, const TimeOutOfRange&) = default;
};
VL_RECORD(TimeOutOfRange, "TimeOutOfRange", cycle)
}  // namespace profile_error

class ProfileError
    : public std::variant<profile_error::ZeroFrequency, profile_error::ShortBuffer, profile_error::TimeOutOfRange> {
 public:
  using variant::variant;
  friend bool operator==(const ProfileError&, const ProfileError&) = default;
  friend fmt::appender format_display(fmt::appender out, const ProfileError& error);
};

// One entry per whole 64-bit little-endian word; trailing bytes are ignored.
std::vector<ProfileQueueEntry> parse_profile_queue(std::span<const uint8_t> bytes);

// The records of a profile buffer: its count (bytes 0-7) clipped to the whole records after
// the 16-byte head. A buffer shorter than its head is refused.
base::Result<std::vector<PertProfileRecord>, ProfileError> read_pert_profile(std::span<const uint8_t> bytes);

// Nanoseconds (c - base.cycle) * 1000 / MHz after the base point, or before it for a stamp
// below the base cycle; 2000 MHz when the frequency is absent.
base::Result<CycleTime, ProfileError> cycle_to_time(const ProfileBase& base, uint64_t cycle,
                                                    std::optional<uint32_t> frequency_mhz);

// Pairs begin and end stamps of equal keys in input order (first with second, third with
// fourth, ...); a pair whose end is not after its begin, or with a stamp before the base
// point, is dropped with a trace event. The intervals follow the order of their end stamps.
base::Result<std::vector<ProfileInterval<ProfileQueueEntry>>, ProfileError> pair_profile_queue_entries(
    std::vector<ProfileQueueEntry> entries, const ProfileBase& base, std::optional<uint32_t> frequency_mhz);
base::Result<std::vector<ProfileInterval<PertProfileRecord>>, ProfileError> pair_pert_profile_records(
    std::vector<PertProfileRecord> records, const ProfileBase& base, std::optional<uint32_t> frequency_mhz);

}  // namespace device_runtime::profile
