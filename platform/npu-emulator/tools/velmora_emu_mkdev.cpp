// velmora-emu-mkdev: builds or updates an emulated device tree, without privileges.
//
//   velmora-emu-mkdev --root DIR --chips N [--physical-ids 3,1,...] [--dram-size BYTES]
//                     [--await-timeout-ms MS] [--create-status STATUS] [--open-delay-ms MS]
//                     [--ioctl-errno REQUEST:ERRNO]... [--ipc-status MESSAGE:STATUS]...
//
// Numbers are decimal or 0x-prefixed hexadecimal; an ioctl request of 0 fails every request.
// Prints the tree's "mrvt" directory.
#include <fmt/format.h>

#include <charconv>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "npu-emulator/device_tree.h"

namespace {

using npu_emulator::TreeSettings;

// Turns the command line into a TreeSettings, has make_device_tree build the tree from it and
// prints the resulting directory. Options are read as name and value pairs; the pair and list
// parsers split their text and rely on the number parser for each part. A parser reports bad text
// as an empty optional, which main turns into a usage message and exit status 2. Status 1 is kept
// for a tree that could not be built.
std::optional<uint64_t> parse_number(std::string_view text) {
  int base = 10;
  if (text.starts_with("0x") || text.starts_with("0X")) {
    text.remove_prefix(2);
    base = 16;
  }
  uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // from_chars stops quietly at the first character it cannot use, so the end is compared too:
  // "12x" is refused, as are a bare "0x", "-1" and values beyond 64 bits.
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Splits at the first colon: "0xC0004E04:5" gives 3221245444 and 5. "2" has no colon and "1:2:3"
// leaves "2:3" as a number, so both are refused.
std::optional<std::pair<uint64_t, uint64_t>> parse_pair(std::string_view text) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto first = parse_number(text.substr(0, colon));
  const auto second = parse_number(text.substr(colon + 1));
  if (!first || !second) return std::nullopt;
  return std::pair(*first, *second);
}

std::optional<std::vector<uint8_t>> parse_list(std::string_view text) {
  std::vector<uint8_t> values;
  for (;;) {
    const size_t comma = text.find(',');
    // Without a comma, npos makes substr take all the remaining text. An empty item fails to
    // parse, so "4,," and "4," are refused and a returned list has at least one value.
    const auto value = parse_number(text.substr(0, comma));
    if (!value || *value > 255) return std::nullopt;
    values.push_back(static_cast<uint8_t>(*value));
    if (comma == std::string_view::npos) return values;
    text.remove_prefix(comma + 1);
  }
}

// Returns the exit status, so that main can report a problem and leave in one statement.
int usage(std::string_view problem) {
  fmt::print(stderr,
             "velmora-emu-mkdev: {}\n"
             "usage: velmora-emu-mkdev --root DIR --chips N [--physical-ids A,B,...] [--dram-size BYTES]\n"
             "                         [--await-timeout-ms MS] [--create-status STATUS] [--open-delay-ms MS]\n"
             "                         [--ioctl-errno REQUEST:ERRNO]... [--ipc-status MESSAGE:STATUS]...\n",
             problem);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> root;
  std::optional<uint64_t> chips;
  std::optional<std::vector<uint8_t>> physical_ids;
  TreeSettings settings;
  for (int i = 1; i < argc; ++i) {
    const std::string_view option = argv[i];
    // Every option takes a value, so a name in last place is an error whether or not it is known.
    if (i + 1 == argc) return usage(fmt::format("{} needs a value", option));
    const std::string_view value = argv[++i];
    bool valid = true;
    if (option == "--root") {
      root = std::string(value);
    } else if (option == "--chips") {
      chips = parse_number(value);
      // The limit keeps the later cast to uint8_t exact; 258 would otherwise become 2. Tighter
      // limits are left to make_device_tree.
      valid = chips && *chips <= 255;
    } else if (option == "--physical-ids") {
      physical_ids = parse_list(value);
      valid = physical_ids.has_value();
    } else if (option == "--dram-size") {
      const auto size = parse_number(value);
      valid = size.has_value();
      // The 0 stored for bad text is never used, because the check at the end of the loop body
      // returns first.
      settings.dram_size = size.value_or(0);
    } else if (option == "--await-timeout-ms") {
      const auto timeout = parse_number(value);
      valid = timeout && *timeout <= UINT32_MAX;
      settings.await_timeout_ms = static_cast<uint32_t>(timeout.value_or(0));
    } else if (option == "--create-status") {
      const auto status = parse_number(value);
      valid = status && *status <= UINT32_MAX;
      settings.faults.create_status = static_cast<uint32_t>(status.value_or(0));
    } else if (option == "--open-delay-ms") {
      const auto delay = parse_number(value);
      valid = delay && *delay <= UINT32_MAX;
      settings.faults.open_delay_ms = static_cast<uint32_t>(delay.value_or(0));
    } else if (option == "--ioctl-errno") {
      const auto fault = parse_pair(value);
      valid = fault && fault->first <= UINT32_MAX && fault->second <= INT32_MAX;
      if (valid) {
        // Faults accumulate when the option is repeated, whereas a repeated single-valued option
        // keeps its last value.
        settings.faults.ioctl_errno.push_back(
            {static_cast<uint32_t>(fault->first), static_cast<int32_t>(fault->second)});
      }
    } else if (option == "--ipc-status") {
      const auto fault = parse_pair(value);
      // The message side may use all 64 bits; only the status has to fit in 32.
      valid = fault && fault->second <= UINT32_MAX;
      if (valid) settings.faults.ipc_status.push_back({fault->first, static_cast<uint32_t>(fault->second)});
    } else {
      return usage(fmt::format("unknown option {}", option));
    }
    if (!valid) return usage(fmt::format("invalid value for {}: {}", option, value));
  }
  if (!root || !chips) return usage("--root and --chips are required");
  const TreeSettings shape = TreeSettings::with_chips(static_cast<uint8_t>(*chips));
  // Only the chip fields come from the default shape. Assigning the whole of it would discard the
  // sizes, timeouts and faults read above.
  settings.chips = shape.chips;
  settings.physical_ids = physical_ids.value_or(shape.physical_ids);
  if (auto made = npu_emulator::make_device_tree(*root, settings); !made) {
    fmt::print(stderr, "velmora-emu-mkdev: {}\n", made.error().message());
    return 1;
  }
  fmt::print("{}\n", npu_emulator::mrvt_dir(*root).string());
  return 0;
}
