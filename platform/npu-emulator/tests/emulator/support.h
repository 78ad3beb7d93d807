// An emulated tree in a fresh directory, attached in this process, and the messages tests
// send to it.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "npu-emulator/device_tree.h"
#include "npu-emulator/kernel_driver.h"
#include "npu-emulator/machine.h"
#include "npu-emulator/program_runtime.h"
#include "pert-ipc/insts.h"
#include "pert-ipc/program.h"

namespace npu_emulator::test {

namespace fs = std::filesystem;
using hal2::PertStatus;
using pert_ipc::PertInst;
using pert_ipc::PertStmt;

// A fresh directory removed with everything in it at the end of the scope.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "npu-emulator-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

inline DeviceId device(std::string_view name) { return *DeviceId::parse(name); }

// The address the tests' programs notify and await.
constexpr uint64_t kValue = 0x40'0000'0001;

// A tree built and attached; detached, with its files closed, at the end of the scope.
class EmulatedTree {
 public:
  explicit EmulatedTree(TreeSettings settings = TreeSettings::with_chips(2)) {
    if (auto made = make_device_tree(dir_.path(), settings); !made) throw std::runtime_error(made.error().message());
    auto attached = attach(mrvt());
    if (!attached) throw std::runtime_error(attached.error().message());
    machine_ = std::move(*attached);
  }
  ~EmulatedTree() {
    for (const auto& [name, fd] : fds_) ::close(fd);
    machine_.reset();
    detach(mrvt());
  }
  EmulatedTree(const EmulatedTree&) = delete;
  EmulatedTree& operator=(const EmulatedTree&) = delete;

  fs::path root() const { return dir_.path(); }
  fs::path mrvt() const { return mrvt_dir(dir_.path()); }
  Machine& machine() { return *machine_; }
  Device& device(std::string_view name) { return *machine_->device(test::device(name)); }

  // A file of the tree, opened once as the device layer opens device files (without
  // truncation).
  int open(const std::string& name) {
    if (const auto open = fds_.find(name); open != fds_.end()) return open->second;
    const int fd = ::open((mrvt() / name).c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open " + name);
    fds_.emplace(name, fd);
    return fd;
  }

  // Opens the device as the device layer does before it writes messages: its address
  // translation claims its PEs for the tree's management file of its chip, and this process
  // serves its FIFOs from then on.
  void claim(std::string_view name) {
    const DeviceId id = test::device(name);
    driver::AtuRequest request;
    request.pe_mask = pe_mask(id);
    request.base = kWindowBase + id.pe_id * kPeWindowSize + driver::kAtuOffset;
    request.size = (id.pe_id_end - id.pe_id + 1) * kPeWindowSize;
    const auto claimed = emulated_ioctl(open(fmt::format("npu{}mgmt", id.chip_id)), driver::kSetAtu, &request);
    if (!claimed) throw std::runtime_error(fmt::format("cannot claim {}: errno {}", name, claimed.error()));
  }

  void rewrite_marker(const TreeSettings& settings) {
    if (auto written = write_marker(mrvt(), settings); !written) throw std::runtime_error(written.error().message());
  }

  // Bytes of the chip's DRAM through its file, at a chip address.
  std::vector<uint8_t> read_dram(uint8_t chip, uint64_t address, size_t length) {
    std::vector<uint8_t> bytes(length);
    const int fd = open("npu" + std::to_string(chip) + "ch0");
    if (::pread(fd, bytes.data(), length, static_cast<off_t>(address)) != static_cast<ssize_t>(length)) {
      throw std::runtime_error("short DRAM read");
    }
    return bytes;
  }
  void write_dram(uint8_t chip, uint64_t address, const std::vector<uint8_t>& bytes) {
    const int fd = open("npu" + std::to_string(chip) + "ch4");
    if (::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(address)) != static_cast<ssize_t>(bytes.size())) {
      throw std::runtime_error("short DRAM write");
    }
  }

 private:
  TempDir dir_;
  std::shared_ptr<Machine> machine_;
  std::map<std::string, int> fds_;
};

inline PertStmt seq(std::vector<PertStmt> children) { return *PertStmt::seq(std::move(children)); }
inline PertStmt par(std::vector<PertStmt> children) { return *PertStmt::par(std::move(children)); }

// The bytes of a message of one statement, replying or not.
inline std::vector<uint8_t> message(PertStmt stmt,
                                    pert_ipc::PertMessageKind protocol = pert_ipc::PertMessageKind::FromHostReply) {
  pert_ipc::Program program{{0, protocol, pert_ipc::PertProgramKind::NotDefined, 0}, std::move(stmt)};
  return program.to_bytes();
}

inline PertStmt init(std::string_view name, std::vector<DeviceId> peers = {}, uint8_t profile_flag = 0) {
  return PertInst::with_len_11(device(name), std::move(peers), 2, profile_flag);
}

inline PertStatus run(EmulatedTree& tree, std::string_view name, PertStmt stmt) {
  return run_message(tree.machine(), tree.device(name), message(std::move(stmt)));
}

inline std::vector<uint8_t> floats(std::initializer_list<float> values) {
  std::vector<uint8_t> bytes(values.size() * 4);
  std::memcpy(bytes.data(), values.begin(), bytes.size());
  return bytes;
}

}  // namespace npu_emulator::test
