# Shared settings of the build scripts (sourced).
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# ccache: a fresh clone elsewhere on this machine reuses the cache.
export CCACHE_BASEDIR="$root"
export CCACHE_NOHASHDIR=true
# Bounded, so that the cache never crowds out a build on a small disk.
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-6G}
# Precompiled headers: ccache takes them when these are sloppy.
export CCACHE_SLOPPINESS=include_file_mtime,include_file_ctime,pch_defines,time_macros
jobs=${JOBS:-$(nproc)}
venv_python="$root/.venv/bin/python"
