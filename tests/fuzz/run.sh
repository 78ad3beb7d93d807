#!/usr/bin/env bash
# tests/fuzz/run.sh [SECONDS] [HARNESS...]: runs each harness of build/fuzz for SECONDS (300 by
# default), VL_FUZZ_JOBS (3) of them at once, each one process, none allocating more than
# VL_FUZZ_MALLOC_MB (512) at once. See README.md.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
tree=${VL_FUZZ_TREE:-$root/build/fuzz}
seconds=${1:-300}
shift || true
harnesses=("$@")
if [ ${#harnesses[@]} -eq 0 ]; then
  for program in "$tree"/tests/fuzz/*_fuzz; do harnesses+=("$(basename "$program")"); done
fi
python=$root/.venv/bin/python
[ -x "$python" ] || python=python3
"$python" "$root/tests/fuzz/seeds.py" "$tree/fuzz-seeds"

dictionary() {
  case "$1" in
    json_parse_fuzz | ir_load_fuzz | llm_artifact_fuzz | safetensors_fuzz | hf_config_fuzz | mock_meta_fuzz) echo json.dict ;;
    chip_config_yaml_fuzz | compiler_config_yaml_fuzz) echo yaml.dict ;;
    vector_ops_fuzz) echo vector_ops.dict ;;
  esac
}

run_one() {
  local name=$1
  local corpus=$tree/fuzz-corpus/$name findings=$tree/fuzz-findings/$name
  mkdir -p "$corpus" "$findings" "$tree/fuzz-logs"
  local options=(-max_total_time="$seconds" -rss_limit_mb=2048 -malloc_limit_mb="${VL_FUZZ_MALLOC_MB:-512}" -timeout=10
                 -print_final_stats=1 -artifact_prefix="$findings/")
  local dict
  dict=$(dictionary "$name")
  [ -z "$dict" ] || options+=(-dict="$root/tests/fuzz/$dict")
  "$tree/tests/fuzz/$name" "${options[@]}" "$corpus" "$tree/fuzz-seeds/$name" > "$tree/fuzz-logs/$name.log" 2>&1 || true
  local log=$tree/fuzz-logs/$name.log status runs
  status=$(grep -aE '^#[0-9]+[[:space:]]+(DONE|NEW|REDUCE|pulse|INITED)' "$log" | tail -1 | grep -oE 'cov: [0-9]+ ft: [0-9]+' || true)
  runs=$(grep -aoE 'number_of_executed_units: [0-9]+' "$log" | grep -oE '[0-9]+' || true)
  echo "$name: runs ${runs:-?} ${status:-no coverage line} findings $(ls "$findings" | wc -l)"
}
export -f run_one dictionary
export ASAN_SYMBOLIZER_PATH=${ASAN_SYMBOLIZER_PATH:-$(command -v llvm-symbolizer-16 || command -v llvm-symbolizer || true)}
export tree seconds root VL_FUZZ_MALLOC_MB
printf '%s\n' "${harnesses[@]}" | xargs -P "${VL_FUZZ_JOBS:-3}" -I{} bash -c 'run_one {}'
