// The engine's device value: the host, one processing element or a fused range of them on one
// chip, or a number of NPUs not chosen yet (only in a pipeline's device table, before device
// resolution). Four bytes: the kind and up to three payload bytes.
#pragma once

#include <compare>
#include <cstdint>

namespace generator {

class Device {
 public:
  enum class Kind : std::uint8_t { Cpu = 0, Npu = 1, Abstract = 2 };

  static constexpr Device cpu(std::uint8_t index = 0, std::uint8_t flags = 0) {
    return Device(Kind::Cpu, index, flags, 0);
  }
  static constexpr Device npu(std::uint8_t chip, std::uint8_t first_pe, std::uint8_t last_pe) {
    return Device(Kind::Npu, chip, first_pe, last_pe);
  }
  static constexpr Device abstract(std::uint8_t count) { return Device(Kind::Abstract, count, 0, 0); }

  constexpr Kind kind() const { return kind_; }
  // The index of the host device, the chip of an NPU, the count of an abstract device.
  constexpr std::uint8_t byte1() const { return byte1_; }
  constexpr std::uint8_t byte2() const { return byte2_; }
  constexpr std::uint8_t byte3() const { return byte3_; }
  constexpr std::uint8_t chip() const { return byte1_; }

  // An abstract device equals nothing, itself included.
  friend constexpr bool operator==(const Device& a, const Device& b) {
    if (a.kind_ != b.kind_ || a.kind_ == Kind::Abstract) return false;
    return a.byte1_ == b.byte1_ && a.byte2_ == b.byte2_ && (a.kind_ == Kind::Cpu || a.byte3_ == b.byte3_);
  }
  // By kind, then the payload bytes in order (the host's flags, an NPU's chip, first and last PE).
  friend constexpr std::weak_ordering operator<=>(const Device& a, const Device& b) {
    if (a.kind_ != b.kind_) return a.kind_ <=> b.kind_;
    if (a.byte1_ != b.byte1_) return a.byte1_ <=> b.byte1_;
    if (a.byte2_ != b.byte2_) return a.byte2_ <=> b.byte2_;
    if (a.kind_ == Kind::Cpu) return std::weak_ordering::equivalent;
    return a.byte3_ <=> b.byte3_;
  }

 private:
  constexpr Device(Kind kind, std::uint8_t byte1, std::uint8_t byte2, std::uint8_t byte3)
      : kind_(kind), byte1_(byte1), byte2_(byte2), byte3_(byte3) {}

  Kind kind_;
  std::uint8_t byte1_;
  std::uint8_t byte2_;
  std::uint8_t byte3_;
};

static_assert(sizeof(Device) == 4);

}  // namespace generator
