/*
 * Checks how the emulated device tree is laid out on disk and how its settings are validated,
 * written and read back. The tests that need files build a tree in a temporary directory, look at
 * it through lstat and the marker, and call make_device_tree again to see what a second call may
 * change. The others work on device names, settings and marker text alone.
 */
#include <sys/stat.h>

#include <fstream>

#include "support.h"

namespace npu_emulator::test {
namespace {

// lstat does not follow symbolic links, so a link cannot pass for the file it points to. A failed
// call is reported and returns a zeroed struct, whose mode is neither a regular file nor a FIFO.
struct stat stat_of(const fs::path& path) {
  struct stat info{};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info;
}

TEST(DeviceTree, ChipDevicesAreTheAcceptedFusions) {
  std::vector<std::string> names;
  for (const DeviceId& id : chip_devices(3)) names.push_back(id.to_name());
  // The order counts as well: eight single PEs, then four pairs, then two groups of four.
  EXPECT_EQ(names, (std::vector<std::string>{"npu3pe0", "npu3pe1", "npu3pe2", "npu3pe3", "npu3pe4", "npu3pe5",
                                             "npu3pe6", "npu3pe7", "npu3pe0-1", "npu3pe2-3", "npu3pe4-5", "npu3pe6-7",
                                             "npu3pe0-3", "npu3pe4-7"}));
  // Bit n stands for PE n: 0b1100 is the listed pair 2-3, while 0b0110 would be PEs 1-2, which no
  // device covers.
  EXPECT_EQ(device_of_pes(3, 0b1100), device("npu3pe2-3"));
  EXPECT_EQ(device_of_pes(3, 0b0110), std::nullopt);
}

TEST(DeviceTree, BuildsEveryFileWithoutPrivileges) {
  TempDir dir;
  TreeSettings settings = TreeSettings::with_chips(2);
  ASSERT_TRUE(make_device_tree(dir.path(), settings));
  const fs::path mrvt = mrvt_dir(dir.path());

  const struct stat dram = stat_of(mrvt / "npu1dram");
  EXPECT_TRUE(S_ISREG(dram.st_mode));
  EXPECT_EQ(static_cast<uint64_t>(dram.st_size), kDefaultDramSize);
  // The file claims about 815 GiB, so it must have a size without any blocks allocated.
  EXPECT_EQ(dram.st_blocks, 0) << "the DRAM file is sparse";
  for (const char* channel : {"npu1ch0", "npu1ch7", "npu1ch0r", "npu1ch7r"}) {
    // An equal inode number means a hard link: bytes written through a channel are in the DRAM
    // file without a copy.
    EXPECT_EQ(stat_of(mrvt / channel).st_ino, dram.st_ino) << channel << " is the DRAM itself";
  }
  // The chips must not share one DRAM file.
  EXPECT_NE(stat_of(mrvt / "npu0ch0").st_ino, dram.st_ino);
  for (const char* file : {"npu0mgmt", "npu1dmar"}) EXPECT_TRUE(S_ISREG(stat_of(mrvt / file).st_mode)) << file;
  for (const char* fifo : {"npu0pe0", "npu0pe0.done", "npu1pe4-7", "npu1pe4-7.done"}) {
    EXPECT_TRUE(S_ISFIFO(stat_of(mrvt / fifo).st_mode)) << fifo;
  }
  // Two chips are numbered 0 and 1, so nothing may exist for a chip 2.
  EXPECT_FALSE(fs::exists(mrvt / "npu2mgmt"));
  EXPECT_EQ(read_marker(mrvt).value(), settings);
}

TEST(DeviceTree, UpdatesSettingsButNeverShapeOrForeignTrees) {
  TempDir dir;
  ASSERT_TRUE(make_device_tree(dir.path(), TreeSettings::with_chips(1)));
  const fs::path mrvt = mrvt_dir(dir.path());
  // ios::in keeps the file from being truncated, which would also lose its size. The bytes go in
  // through a channel name and are read back below through the DRAM name.
  std::ofstream(mrvt / "npu0ch3", std::ios::binary | std::ios::in) << "kept";

  // Chip count and DRAM size stay the same, so the second call may replace the marker while the
  // DRAM content survives.
  TreeSettings faults = TreeSettings::with_chips(1);
  faults.physical_ids = {7};
  faults.faults.ipc_status = {{3, 27}};
  ASSERT_TRUE(make_device_tree(dir.path(), faults));
  EXPECT_EQ(read_marker(mrvt).value(), faults);
  std::string kept(4, '\0');
  std::ifstream(mrvt / "npu0dram", std::ios::binary).read(kept.data(), 4);
  EXPECT_EQ(kept, "kept") << "DRAM left as it was";

  // The chip count is part of the shape; the error quotes the existing tree's 1 chip, not the 2
  // asked for.
  const auto reshaped = make_device_tree(dir.path(), TreeSettings::with_chips(2));
  ASSERT_FALSE(reshaped);
  EXPECT_EQ(reshaped.error().message(), fmt::format("the emulated tree \"{}\" has 1 chips of 0xcbe0000000 bytes; "
                                                    "remove it to change its shape",
                                                    mrvt.string()));

  // A mrvt directory that has a device file but no marker counts as foreign and is refused.
  TempDir foreign;
  fs::create_directories(foreign.path() / "mrvt");
  std::ofstream(foreign.path() / "mrvt" / "npu0mgmt") << "";
  const auto refused = make_device_tree(foreign.path(), TreeSettings::with_chips(1));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            fmt::format("\"{}\" exists and is not an emulated device tree", (foreign.path() / "mrvt").string()));
}

TEST(DeviceTree, MarkerErrors) {
  // Starts from valid settings, so that each edited case breaks one rule only.
  const auto settings = [](auto edit) {
    TreeSettings settings = TreeSettings::with_chips(2);
    edit(settings);
    return settings;
  };
  // The values sit right beside the limits: 0 and 11 around 1 to 10, one page below the smallest
  // DRAM size, one byte above it, and 47 after the last status 46. The last case puts a valid
  // status before the bad one, so checking the first entry alone would not do.
  const struct {
    TreeSettings settings;
    std::string message;
  } cases[] = {
      {settings([](TreeSettings& s) { s.chips = 0; }), "chips must be 1 to 10, not 0"},
      {TreeSettings::with_chips(11), "chips must be 1 to 10, not 11"},
      {settings([](TreeSettings& s) { s.physical_ids = {0}; }), "1 physical ids for 2 chips"},
      {settings([](TreeSettings& s) { s.format = 2; }), "unknown tree format 2"},
      {settings([](TreeSettings& s) { s.dram_size = kDefaultDramSize - 4096; }),
       "dram_size must be a multiple of 4096 of at least 0xcbe0000000, not 0xcbdffff000"},
      {settings([](TreeSettings& s) { s.dram_size = kDefaultDramSize + 1; }),
       "dram_size must be a multiple of 4096 of at least 0xcbe0000000, not 0xcbe0000001"},
      {settings([](TreeSettings& s) { s.faults.create_status = 47; }),
       "fault statuses must be status codes of the card (0 to 46)"},
      {settings([](TreeSettings& s) { s.faults.ipc_status = {{1, 3}, {2, 99}}; }),
       "fault statuses must be status codes of the card (0 to 46)"},
  };
  for (const auto& c : cases) {
    const auto checked = check_settings(c.settings);
    ASSERT_FALSE(checked) << c.message;
    EXPECT_EQ(checked.error().message(), c.message);
  }
}

TEST(DeviceTree, MarkerText) {
  TreeSettings settings = TreeSettings::with_chips(2);
  settings.faults.ioctl_errno = {{0xC0124E03, 5}};
  settings.faults.ipc_status = {{2, 13}};
  // Compares the exact text, key order and line breaks included. Numbers are decimal: request
  // 0xC0124E03 appears as 3222425091.
  EXPECT_EQ(marker_text(settings),
            "{\n"
            "  \"format\": 1,\n"
            "  \"chips\": 2,\n"
            "  \"physical_ids\": [0, 1],\n"
            "  \"dram_size\": 875636457472,\n"
            "  \"await_timeout_ms\": 60000,\n"
            "  \"faults\": {\n"
            "    \"create_status\": 0,\n"
            "    \"open_delay_ms\": 0,\n"
            "    \"ioctl_errno\": [{\"request\": 3222425091, \"os_error\": 5}],\n"
            "    \"ipc_status\": [{\"message\": 2, \"status\": 13}]\n"
            "  }\n"
            "}\n");
  // Settings left out take their defaults.
  const auto minimal =
      parse_marker("t", R"({"format": 1, "chips": 2, "physical_ids": [0, 1], "dram_size": 875636457472})");
  EXPECT_EQ(minimal.value(), TreeSettings::with_chips(2));
  // One error names all three missing fields instead of stopping at the first. The directory "t"
  // appears only as the path in the message.
  EXPECT_EQ(parse_marker("t", R"({"format": 1})").error().message(),
            "\"t/emulated.json\": field errors (chips: missing field, physical_ids: missing field, "
            "dram_size: missing field)");
}

}  // namespace
}  // namespace npu_emulator::test
