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
/* What every other entry point of the native library answers. */
VELMORA_EMU_EXPORT uint32_t velmora_emu_native_unsupported(void);

#ifdef __cplusplus
}
#endif

#endif /* VELMORA_NPU_EMULATOR_VELMORA_EMU_H_ */
