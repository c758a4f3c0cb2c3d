#!/usr/bin/env bash
# The include directions of src/: every project include of every source file must point to its
# own folder or to a folder below it. Prints each include that breaks the rule, with the rule,
# and fails; prints one line and succeeds otherwise. Run by `make lint` and by the test suite.
#
#   main.cpp (src/)
#     -> file/
#       -> auth/, integration/
#         -> config/
#           -> platform/net/
#             -> platform/text/
#               -> platform/system/
#                 -> platform/ (error, exit, output, log)
set -euo pipefail
src="${1:-$(dirname "$0")/../src}"

# The folders each folder's files may include from, besides their own.
declare -A allowed=(
  [.]="file auth integration config platform/net platform/text platform/system platform"
  [file]="auth integration config platform/net platform/text platform/system platform"
  [auth]="config platform/net platform/text platform/system platform"
  [integration]="config platform/net platform/text platform/system platform"
  [config]="platform/net platform/text platform/system platform"
  [platform/net]="platform/text platform/system platform"
  [platform/text]="platform/system platform"
  [platform/system]="platform"
  [platform]=""
)

broken=0
while IFS= read -r -d '' file; do
  relative="${file#"$src"/}"
  from=$(dirname "$relative")
  if [[ ! -v "allowed[$from]" ]]; then
    echo "$relative: folder $from has no place in the layers (add it to tests/layers.sh)"
    broken=1
    continue
  fi
  while IFS= read -r line; do
    number="${line%%:*}"
    target="${line#*\"}"
    target="${target%%\"*}"
    to=$(dirname "$target")
    [[ "$to" == "$from" ]] && continue
    if [[ " ${allowed[$from]} " != *" $to "* ]]; then
      echo "$relative:$number: includes $target, but $from/ may include only" \
        "${allowed[$from]:-nothing but its own folder}"
      broken=1
    fi
  done < <(grep -n '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$file" || true)
done < <(find "$src" \( -name '*.cpp' -o -name '*.h' \) -print0 | sort -z)

if ((broken)); then
  echo "layers: an include points the wrong way (the allowed directions are at the top of tests/layers.sh)"
  exit 1
fi
echo "layers: every include of src/ points to its own folder or below"
