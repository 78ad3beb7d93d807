# libtorch from the torch package of the project interpreter (Python_EXECUTABLE, the .venv of
# scripts/build): the target vl_torch links libtorch_cpu and libc10 and adds torch's headers
# by -idirafter, after the system folders, so that the fmt bundled there never shadows the
# system's fmt (-idirafter folders are system folders: their warnings stay quiet). The
# libraries are found by path and the build and install rpaths lead to the package's lib/;
# torch's own CMake package is not loaded (its imported targets put the headers first).
#
# Asking the interpreter imports torch (seconds); the answer is kept in the cache, so only the
# first configure of a tree pays it.
#
# The units that include ATen compile in the job pool torch_units: a parse of torch's headers
# takes hundreds of megabytes, and two at a time keep the shared machine's memory.
if(NOT VL_TORCH_ROOT)
  find_package(Python 3.11 REQUIRED COMPONENTS Interpreter)
  execute_process(
    COMMAND "${Python_EXECUTABLE}" -c
            "import os, torch.utils; print(os.path.dirname(os.path.dirname(torch.utils.cmake_prefix_path)))"
    OUTPUT_STRIP_TRAILING_WHITESPACE OUTPUT_VARIABLE torch_root COMMAND_ERROR_IS_FATAL ANY)
  set(VL_TORCH_ROOT "${torch_root}" CACHE PATH "The installed torch package (from the project interpreter)")
endif()

find_library(VL_TORCH_CPU_LIBRARY torch_cpu PATHS "${VL_TORCH_ROOT}/lib" NO_DEFAULT_PATH REQUIRED)
find_library(VL_C10_LIBRARY c10 PATHS "${VL_TORCH_ROOT}/lib" NO_DEFAULT_PATH REQUIRED)
if(NOT EXISTS "${VL_TORCH_ROOT}/include/ATen/core/Tensor.h")
  message(FATAL_ERROR "torch's C++ headers are missing under ${VL_TORCH_ROOT}/include")
endif()

add_library(vl_torch INTERFACE)
target_link_libraries(vl_torch INTERFACE "${VL_TORCH_CPU_LIBRARY}" "${VL_C10_LIBRARY}")
target_compile_options(vl_torch INTERFACE "SHELL:-idirafter ${VL_TORCH_ROOT}/include")

set_property(GLOBAL APPEND PROPERTY JOB_POOLS torch_units=2)

# Compiles `target`'s units in the torch pool with torch's headers; `scope` is PRIVATE or
# PUBLIC as for target_link_libraries.
function(vl_use_torch target scope)
  target_link_libraries(${target} ${scope} vl_torch)
  set_property(TARGET ${target} PROPERTY JOB_POOL_COMPILE torch_units)
endfunction()

# The installed ATen module (libvelmora_aten.so, beside the extension module) finds torch's
# libraries in the torch package beside it in site-packages; the build trees find them where
# they were linked.
set(VL_TORCH_INSTALL_RPATH "$ORIGIN/../torch/lib")

# Links `target` to libtorch's OpenMP runtime: the copy in torch's lib/ where the wheel has one
# (so the process keeps a single one), else the compiler's.
find_library(VL_TORCH_GOMP_LIBRARY NAMES libgomp.so.1 gomp PATHS "${VL_TORCH_ROOT}/lib" NO_DEFAULT_PATH)
function(vl_torch_openmp target)
  if(VL_TORCH_GOMP_LIBRARY)
    target_link_libraries(${target} PRIVATE "${VL_TORCH_GOMP_LIBRARY}")
  else()
    target_link_options(${target} PRIVATE -fopenmp)
  endif()
endfunction()
