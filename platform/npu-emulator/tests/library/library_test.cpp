// The shared libraries as a host process meets them: the native device library stand-in
// found by name on the library path (set by the test's environment), the emulator library
// behind it, and the device-tree tool run as an executable.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/testing/build_paths.h"
#include "npu-emulator/velmora_emu.h"
#include "pert-ipc/insts.h"
#include "pert-ipc/program.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// The build names them relative to this test's folder.
const std::string kMkdev = base::testing::beside_executable(VL_EMU_MKDEV);
const std::string kStandIn = base::testing::beside_executable(VL_EMU_STAND_IN);
const std::string kStandInWithoutIpcWrite = base::testing::beside_executable(VL_EMU_STAND_IN_WITHOUT_IPC_WRITE);

// The size is written out, so it changes with the list: with fewer names than 38 the rest would be
// null pointers, which cannot be made into the strings the symbol checks look up.
const std::array<const char*, 38> kEntryPoints = {"get_hal_type",
                                                  "version",
                                                  "git_short_hash",
                                                  "build_timestamp",
                                                  "create_npu",
                                                  "destroy_npu",
                                                  "fuse_memory",
                                                  "set_group",
                                                  "npu_get_config",
                                                  "npu_write_to_ipc",
                                                  "npu_wait_for_commit",
                                                  "npu_wait_for_commit_all",
                                                  "npu_program_binary",
                                                  "npu_write_to_dram",
                                                  "npu_write_to_dram_vector",
                                                  "npu_write_to_dram_scattered",
                                                  "npu_read_from_dram",
                                                  "npu_read_from_dram_vector",
                                                  "npu_read_from_dram_scattered",
                                                  "npu_write_to_sram",
                                                  "npu_read_from_sram",
                                                  "npu_dram_alloc",
                                                  "npu_read_pc",
                                                  "npu_dram_free",
                                                  "npu_buffer_alloc",
                                                  "npu_buffer_free",
                                                  "npu_send_operand_scalar",
                                                  "npu_send_operand_triple",
                                                  "npu_send_operand_memory",
                                                  "npu_interrupt",
                                                  "npu_get_param",
                                                  "npu_set_param",
                                                  "npu_profile_queue_alloc",
                                                  "npu_profile_queue_dealloc",
                                                  "npu_get_profile_queue_base",
                                                  "npu_profile_queue_pop",
                                                  "npu_enter_idle",
                                                  "npu_exit_idle"};

// The standard output and exit status of a program run with these arguments.
struct Run {
  std::string out;
  // The exit code, or -1 when the child did not end by exiting, for example when a signal killed
  // it.
  int status = -1;
};

// Takes the arguments by value because argv needs writable strings. The first one names the
// program, so the list must not be empty. Throws when the pipe or the child cannot be made; a
// program that runs and fails is reported in the status instead.
Run run(std::vector<std::string> arguments) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  // Standard error is discarded, so the captured text is standard output alone.
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // These pointers refer into the strings of `arguments`, which must stay unchanged until the
  // child is spawned.
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // A name without a slash, such as "nm", is searched for on PATH. The result is an error number,
  // kept until the descriptors are released.
  const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  Run result;
  char chunk[4096];
  // Reads to end of file, which comes only because the parent has closed its own write end.
  // Waiting for the child first could hang: a child that fills the pipe blocks until someone reads
  // it.
  for (ssize_t n; (n = ::read(pipe_fds[0], chunk, sizeof chunk)) > 0;) result.out.append(chunk, static_cast<size_t>(n));
  ::close(pipe_fds[0]);
  // Checked after both pipe ends are closed, so that throwing leaks neither, and before waitpid,
  // because a failed spawn leaves no child to wait for.
  if (spawned != 0) throw std::runtime_error("cannot run " + arguments[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// Lists the dynamic symbols a library defines itself, leaving out those it imports.
std::set<std::string> defined_symbols(const char* library) {
  std::set<std::string> names;
  std::istringstream lines(run({"nm", "-D", "--defined-only", library}).out);
  // The name is what follows the last space: "0000000000001139 T create_npu" gives "create_npu".
  for (std::string line; std::getline(lines, line);) names.insert(line.substr(line.rfind(' ') + 1));
  return names;
}

// A two-chip tree built by the real tool in a fresh directory, removed at the end of the scope. A
// tool failure does not throw here; tests look at made() for it.
class TempTree {
 public:
  explicit TempTree(std::vector<std::string> options = {}) {
    std::string pattern = (fs::temp_directory_path() / "npu-emulator-library-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so the path is taken from the string only
    // afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    std::vector<std::string> arguments = {kMkdev, "--root", root_.string(), "--chips", "2"};
    arguments.insert(arguments.end(), options.begin(), options.end());
    made_ = run(arguments);
  }
  ~TempTree() {
    // The overload with an error code reports failures without throwing, as a destructor must.
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  const fs::path& root() const { return root_; }
  const Run& made() const { return made_; }

 private:
  fs::path root_;
  Run made_;
};

TEST(StandIn, ExportsEveryEntryPointOfTheNativeLibrary) {
  const std::set<std::string> exported = defined_symbols(kStandIn.c_str());
  for (const char* name : kEntryPoints) EXPECT_TRUE(exported.contains(name)) << name;

  const std::set<std::string> without_ipc = defined_symbols(kStandInWithoutIpcWrite.c_str());
  for (const char* name : kEntryPoints) {
    // Checks both directions at once: the variant must have each of the other names and must lack
    // this one. The string_view makes the comparison one of text, not of pointers.
    EXPECT_EQ(without_ipc.contains(name), std::string_view(name) != "npu_write_to_ipc") << name;
  }
}

TEST(StandIn, LoadsByNameAndTheVariantLacksTheIpcWrite) {
  void* library = ::dlopen("libmorvanth.so", RTLD_LAZY);
  ASSERT_NE(library, nullptr) << ::dlerror();
  for (const char* name : kEntryPoints) EXPECT_NE(::dlsym(library, name), nullptr) << name;
  using ReadPc = uint32_t (*)(void*, uint64_t*);
  uint64_t pc = 0;
  // A null handle must come back as a status, not a crash.
  EXPECT_EQ(reinterpret_cast<ReadPc>(::dlsym(library, "npu_read_pc"))(nullptr, &pc), 23u) << "NoDevice";

  void* variant = ::dlopen(kStandInWithoutIpcWrite.c_str(), RTLD_LAZY);
  ASSERT_NE(variant, nullptr) << ::dlerror();
  // dlsym on a handle also searches the library's dependencies, so null shows that none of them
  // supplies the name either.
  EXPECT_EQ(::dlsym(variant, "npu_write_to_ipc"), nullptr);
  EXPECT_NE(::dlsym(variant, "create_npu"), nullptr);
}

TEST(DeviceTreeTool, BuildsTreesAndRefusesWhatItMustNotTouch) {
  // One option of each compound form: a list, and two pairs split at a colon.
  const TempTree tree({"--physical-ids", "4,9", "--ioctl-errno", "0xC0004E04:5", "--ipc-status", "2:27"});
  EXPECT_EQ(tree.made().status, 0);
  // Standard output must be exactly this one line, so a caller can use it as a path.
  EXPECT_EQ(tree.made().out, (tree.root() / "mrvt").string() + "\n");
  EXPECT_TRUE(fs::is_fifo(tree.root() / "mrvt" / "npu1pe6-7"));

  // Status 2 means the command line was refused before any tree was touched; status 1 means the
  // options parsed but building the tree failed. For example, "two" is no number and gives 2,
  // while 11 is a number and gives 1.
  const struct {
    std::vector<std::string> arguments;
    int status;
  } refused[] = {
      {{kMkdev, "--root", tree.root().string()}, 2},
      {{kMkdev, "--root", tree.root().string(), "--chips", "two"}, 2},
      {{kMkdev, "--root", tree.root().string(), "--chips", "2", "--ipc-status", "2"}, 2},
      {{kMkdev, "--root", tree.root().string(), "--chips", "2", "--color", "red"}, 2},
      {{kMkdev, "--root", tree.root().string(), "--chips", "3"}, 1},                // another shape
      {{kMkdev, "--root", tree.root().string(), "--chips", "11"}, 1},               // too many chips
      {{kMkdev, "--root", (tree.root() / "foreign").string(), "--chips", "1"}, 1},  // no marker, not empty
  };
  // The last case needs a directory that already holds a file but no marker, so it is filled
  // before the loop runs. It lies inside the temporary tree and is removed with it.
  fs::create_directories(tree.root() / "foreign" / "mrvt");
  ::close(::open((tree.root() / "foreign" / "mrvt" / "npu0mgmt").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
  for (const auto& c : refused) EXPECT_EQ(run(c.arguments).status, c.status) << c.arguments.back();
}

// The stand-in and the emulator library, both loaded by name, drive one machine.
TEST(StandIn, DrivesTheTreeUnderTheDeviceRoot) {
  // Chip 0 gets physical id 4 and chip 1 gets 9; the ioctl further down expects the 9.
  const TempTree tree({"--physical-ids", "4,9"});
  ASSERT_EQ(tree.made().status, 0);
  ::setenv("VELMORA_DEVICE_ROOT", tree.root().c_str(), 1);
  void* library = ::dlopen("libmorvanth.so", RTLD_LAZY);
  void* emulator = ::dlopen("libvelmora-npu-emu.so", RTLD_LAZY);
  ASSERT_TRUE(library != nullptr && emulator != nullptr) << ::dlerror();
  // dlsym returns untyped pointers, so nothing checks these signatures: each must match the
  // library's own declaration by hand.
  const auto create_npu = reinterpret_cast<uint32_t (*)(const char*, void**)>(::dlsym(library, "create_npu"));
  const auto write_to_ipc =
      reinterpret_cast<uint32_t (*)(void*, const void*, uint32_t)>(::dlsym(library, "npu_write_to_ipc"));
  const auto write_to_dram =
      reinterpret_cast<uint32_t (*)(void*, uint64_t, const void*, uint32_t)>(::dlsym(library, "npu_write_to_dram"));
  const auto destroy_npu = reinterpret_cast<uint32_t (*)(void*)>(::dlsym(library, "destroy_npu"));
  const auto emu_ioctl = reinterpret_cast<int (*)(int, unsigned long, void*)>(::dlsym(emulator, "velmora_emu_ioctl"));
  const auto emu_detach = reinterpret_cast<int (*)(const char*)>(::dlsym(emulator, "velmora_emu_detach"));

  void* npu = nullptr;
  // A bare device name is resolved under VELMORA_DEVICE_ROOT, which is why the variable is set
  // first.
  ASSERT_EQ(create_npu("npu1pe0", &npu), 0u);
  const uint32_t word = 0x11223344;
  ASSERT_EQ(write_to_dram(npu, 0xC000000000 + 0x10, &word, 4), 0u);
  const auto id = *device_id::DeviceId::parse("npu1pe0");
  // The first instruction names the same device the handle was opened for, and the other two share
  // one address.
  const std::vector<uint8_t> program =
      pert_ipc::Program{{},
                        *pert_ipc::PertStmt::seq({pert_ipc::PertInst::with_len_11(id, {}, 2, 0),
                                                  pert_ipc::PertInst::with_len_6(id, 0x4000000001),
                                                  pert_ipc::PertInst::with_len_3(0x4000000001)})}
          .to_bytes();
  EXPECT_EQ(write_to_ipc(npu, program.data(), static_cast<uint32_t>(program.size())), 0u);
  // Three bytes cut the message short, so it must be refused while the handle stays usable.
  EXPECT_EQ(write_to_ipc(npu, program.data(), 3), 8u) << "ParseFailed";

  // The kernel-driver path of the same process reaches the same machine.
  const int mgmt = ::open((tree.root() / "mrvt" / "npu1mgmt").c_str(), O_RDWR | O_CLOEXEC);
  EXPECT_EQ(emu_ioctl(mgmt, 0xC0004E04, nullptr), 9);
  EXPECT_EQ(emu_ioctl(mgmt, 0xC0C84E05, nullptr), -1);
  // errno is read directly after the failing call, before another call can overwrite it.
  EXPECT_EQ(errno, ENOTTY);
  const int channel = ::open((tree.root() / "mrvt" / "npu1ch6").c_str(), O_RDWR | O_CLOEXEC);
  uint32_t read_back = 0;
  EXPECT_EQ(::pread(channel, &read_back, 4, 0xC000000010), 4);
  EXPECT_EQ(read_back, word);
  ::close(channel);
  ::close(mgmt);

  // The handle goes before the tree it belongs to, since detaching stops and forgets the machine.
  EXPECT_EQ(destroy_npu(npu), 0u);
  EXPECT_EQ(emu_detach((tree.root() / "mrvt").c_str()), 0);
  ::unsetenv("VELMORA_DEVICE_ROOT");
}

}  // namespace
