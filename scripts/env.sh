# Shared settings of the build scripts (sourced).
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# ccache: a fresh clone elsewhere on this machine reuses the cache.
export CCACHE_BASEDIR="$root"
export CCACHE_NOHASHDIR=true
# Bounded, so that the cache never crowds out a build on a small disk.
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-6G}
# Precompiled headers: ccache takes them when these are sloppy.
export CCACHE_SLOPPINESS=include_file_mtime,include_file_ctime,pch_defines,time_macros
# The tests' precompiled header is hashed by the checksum file beside it (cmake/TestChecks.cmake),
# whose content, unlike the header's bytes, is the same in every clone.
export CCACHE_PCH_EXTSUM=true
# One compile job per core, but no more than one per 2 GiB of memory: a unity unit of the
# sanitizer tree can take 1.5 GiB or more, and a build that runs out of memory loses its work.
memory_gib=$(awk '/^MemTotal:/ { print int($2 / 1048576) }' /proc/meminfo 2>/dev/null || echo 0)
jobs_by_memory=$(( memory_gib / 2 > 0 ? memory_gib / 2 : 1 ))
jobs=${JOBS:-$(( $(nproc) < jobs_by_memory ? $(nproc) : jobs_by_memory ))}
venv_python="$root/.venv/bin/python"
