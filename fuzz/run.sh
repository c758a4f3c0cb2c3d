#!/usr/bin/env bash
# Runs one fuzz target: first its seeds and every kept regression input, then fuzzing for the
# given number of seconds. New inputs go to a corpus in the build folder; a crash leaves its
# input under BUILD_DIR/artifacts/TARGET/ and ends the run with a non-zero status.
#
#   run.sh TARGET SECONDS BINARY BUILD_DIR
set -euo pipefail
target=$1 seconds=$2 binary=$3 build=$4
here=$(cd "$(dirname "$0")" && pwd)

corpus=$build/corpus/$target
artifacts=$build/artifacts/$target
mkdir -p "$corpus" "$artifacts"
seeds=()
for dir in "$here/corpus/$target" "$here/regress/$target"; do
  [ -d "$dir" ] && seeds+=("$dir")
done

# A crash report names source lines only when the sanitizers find a symbolizer, which they do
# not look for on the PATH by themselves.
if [ -z "${ASAN_SYMBOLIZER_PATH:-}" ]; then
  for candidate in /usr/lib/llvm-19/bin/llvm-symbolizer "$(command -v llvm-symbolizer || true)"; do
    if [ -n "$candidate" ] && [ -x "$candidate" ]; then
      export ASAN_SYMBOLIZER_PATH=$candidate
      break
    fi
  done
fi

# A dictionary of the input's pieces helps the mutations past the parser's first checks.
options=()
[ -f "$here/dict/$target.dict" ] && options+=(-dict="$here/dict/$target.dict")

# -timeout: one input running longer is a hang; -rss_limit_mb: a runaway allocation is a crash.
exec "$binary" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
  -artifact_prefix="$artifacts/" "${options[@]}" "$corpus" "${seeds[@]}"
