# Shared settings of the build scripts (sourced).
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# ccache: a fresh clone elsewhere on this machine reuses the cache.
export CCACHE_BASEDIR="$root"
export CCACHE_NOHASHDIR=true
export CCACHE_SLOPPINESS=include_file_mtime,include_file_ctime
jobs=${JOBS:-$(nproc)}
venv_python="$root/.venv/bin/python"
