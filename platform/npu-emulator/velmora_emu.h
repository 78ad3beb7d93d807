/* The C interface of the emulator library, libvelmora-npu-emu.so. A process that meets an
 * emulated device tree (its "mrvt" directory holds the marker "emulated.json") loads the
 * library by this name and reaches the emulated driver through it; the native device library
 * stand-in (libmorvanth.so) forwards its entry points here, so that both paths of a process
 * share one emulated machine per tree.
 *
 * Every velmora_emu_native_* function returns a status of the runtime on the card: 0 for
 * success, 1 to 46 for the failures. */
#ifndef VELMORA_NPU_EMULATOR_VELMORA_EMU_H_
#define VELMORA_NPU_EMULATOR_VELMORA_EMU_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VELMORA_EMU_EXPORT __attribute__((visibility("default")))

/* Attaches the tree (done at first use anyway) or stops and forgets it; 0 or -1, with the
 * reason in velmora_emu_last_error(). */
VELMORA_EMU_EXPORT int velmora_emu_attach(const char* mrvt_dir);
VELMORA_EMU_EXPORT int velmora_emu_detach(const char* mrvt_dir);
/* The last failure of velmora_emu_attach on the calling thread. */
VELMORA_EMU_EXPORT const char* velmora_emu_last_error(void);

/* ioctl(2) on a descriptor of an emulated tree: the result, or -1 with errno set. */
VELMORA_EMU_EXPORT int velmora_emu_ioctl(int fd, unsigned long request, void* arg);

/* One entry of a scattered transfer: a host address and a length. */
typedef struct VelmoraEmuScatterEntry {
  uint64_t host;
  uint32_t length;
  uint32_t unused;
} VelmoraEmuScatterEntry;

/* The device named by `path`: a device name ("npu0pe0-1") in the tree under the device root
 * (VELMORA_DEVICE_ROOT, "/dev" when unset), or a path whose last part is the name. */
VELMORA_EMU_EXPORT uint32_t velmora_emu_native_create_npu(const char* path, void** handle);
VELMORA_EMU_EXPORT uint32_t velmora_emu_native_destroy_npu(void* handle);
VELMORA_EMU_EXPORT uint32_t velmora_emu_native_fuse_memory(uint8_t npu_id, uint8_t pe_ids, uint8_t fusion_pe_ids);
VELMORA_EMU_EXPORT uint32_t velmora_emu_native_set_group(uint64_t group);
/* Returns when the program has ended, with its status. */
VELMORA_EMU_EXPORT uint32_t velmora_emu_native_write_to_ipc(void* handle, const void* data, uint32_t size);
/* DRAM addresses are chip addresses, the device's DRAM base already added. */
VELMORA_EMU_EXPORT uint32_t velmora_emu_native_write_to_dram(void* handle, uint64_t address, const void* data,
                                                             uint32_t size);
VELMORA_EMU_EXPORT uint32_t velmora_emu_native_read_from_dram(void* handle, uint64_t address, uint32_t size,
                                                              void* data);
VELMORA_EMU_EXPORT uint32_t velmora_emu_native_write_to_dram_scattered(void* handle, const uint64_t* addresses,
                                                                       const VelmoraEmuScatterEntry* entries,
                                                                       uint64_t count);
VELMORA_EMU_EXPORT uint32_t velmora_emu_native_read_from_dram_scattered(void* handle, const uint64_t* addresses,
                                                                        const VelmoraEmuScatterEntry* entries,
                                                                        uint64_t count);
/* What npu_get_config reports of a device. */
typedef struct VelmoraEmuNpuConfig {
  uint64_t dram_base; /* the chip address of the device's DRAM window */
  uint64_t dram_size; /* the bytes of the window */
  uint64_t sram_size;
  uint64_t instruction_memory_size;
  uint8_t chip;
  uint8_t first_pe;
  uint8_t last_pe;
  uint8_t unused[5];
} VelmoraEmuNpuConfig;

/* The other entry points of the native library, each as its npu_ (or plain) name: what they
 * do is written in platform/npu-emulator/native_library.h. */
VELMORA_EMU_EXPORT uint32_t velmora_emu_native_get_hal_type(uint32_t* type);
VELMORA_EMU_EXPORT uint32_t velmora_emu_native_version(char* text, uint32_t capacity);
VELMORA_EMU_EXPORT uint32_t velmora_emu_native_git_short_hash(char* text, uint32_t capacity);
VELMORA_EMU_EXPORT uint32_t velmora_emu_native_build_timestamp(char* text, uint32_t capacity);
VELMORA_EMU_EXPORT uint32_t velmora_emu_native_get_config(void* handle, VelmoraEmuNpuConfig* config);
VELMORA_EMU_EXPORT uint32_t velmora_emu_native_wait_for_commit(void* handle);
VELMORA_EMU_EXPORT uint32_t velmora_emu_native_wait_for_commit_all(void);
VELMORA_EMU_EXPORT uint32_t velmora_emu_native_program_binary(void* handle, uint32_t offset, const void* binary,
                                                              uint32_t size);
VELMORA_EMU_EXPORT uint32_t velmora_emu_native_write_to_dram_vector(void* handle, uint64_t address,
                                                                    const VelmoraEmuScatterEntry* pieces,
                                                                    uint64_t count);
VELMORA_EMU_EXPORT uint32_t velmora_emu_native_read_from_dram_vector(void* handle, uint64_t address,
                                                                     const VelmoraEmuScatterEntry* pieces,
                                                                     uint64_t count);
VELMORA_EMU_EXPORT uint32_t velmora_emu_native_write_to_sram(void* handle, uint32_t address, const void* data,
                                                             uint32_t size);
VELMORA_EMU_EXPORT uint32_t velmora_emu_native_read_from_sram(void* handle, uint32_t address, uint32_t size,
                                                              void* data);
VELMORA_EMU_EXPORT uint32_t velmora_emu_native_dram_alloc(void* handle, uint64_t size, uint64_t* address);
VELMORA_EMU_EXPORT uint32_t velmora_emu_native_read_pc(void* handle, uint64_t* pc);
VELMORA_EMU_EXPORT uint32_t velmora_emu_native_dram_free(void* handle, uint64_t address);
VELMORA_EMU_EXPORT uint32_t velmora_emu_native_buffer_alloc(void* handle, uint64_t size, void** buffer);
VELMORA_EMU_EXPORT uint32_t velmora_emu_native_buffer_free(void* handle, void* buffer);
VELMORA_EMU_EXPORT uint32_t velmora_emu_native_send_operand_scalar(void* handle, uint32_t index, uint64_t value);
VELMORA_EMU_EXPORT uint32_t velmora_emu_native_send_operand_triple(void* handle, uint32_t index, uint64_t first,
                                                                   uint64_t second, uint64_t third);
VELMORA_EMU_EXPORT uint32_t velmora_emu_native_send_operand_memory(void* handle, uint32_t index, uint64_t address,
                                                                   uint64_t size);
VELMORA_EMU_EXPORT uint32_t velmora_emu_native_interrupt(void* handle);
VELMORA_EMU_EXPORT uint32_t velmora_emu_native_get_param(void* handle, uint32_t id, uint64_t* value);
VELMORA_EMU_EXPORT uint32_t velmora_emu_native_set_param(void* handle, uint32_t id, uint64_t value);
VELMORA_EMU_EXPORT uint32_t velmora_emu_native_profile_queue_alloc(void* handle, uint32_t capacity);
VELMORA_EMU_EXPORT uint32_t velmora_emu_native_profile_queue_dealloc(void* handle);
VELMORA_EMU_EXPORT uint32_t velmora_emu_native_get_profile_queue_base(void* handle, uint64_t* base);
VELMORA_EMU_EXPORT uint32_t velmora_emu_native_profile_queue_pop(void* handle, uint64_t* word);
VELMORA_EMU_EXPORT uint32_t velmora_emu_native_enter_idle(void* handle);
VELMORA_EMU_EXPORT uint32_t velmora_emu_native_exit_idle(void* handle);

#ifdef __cplusplus
}
#endif

#endif /* VELMORA_NPU_EMULATOR_VELMORA_EMU_H_ */
