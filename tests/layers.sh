#!/usr/bin/env bash
# The layering of src/, in two rules. Every project include ("...") of every source file points
# to its own folder or to a folder below it; and the system's and libcurl's headers (<...>, the
# list below) are included under platform/ only, and not in its text/, so that the agent's
# folders call no system function and no libcurl directly. Prints each include that breaks a
# rule, with the rule, and fails; a folder that is missing or holds no source file fails too, so
# that a wrong path cannot pass for a clean tree. Prints one line and succeeds otherwise. Run by
# `make lint` and by the test suite, which also runs it on a tree that must fail
# (tests/layers_test.sh).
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

# The headers of the system and of libcurl (patterns as `[[ == ]]` reads them), and the folders
# that may include them: platform/ but for text/, which turns bytes into bytes and reads and
# writes nothing. The standard C++ headers are anyone's.
system_headers=(unistd.h fcntl.h poll.h termios.h signal.h csignal dirent.h
                'sys/*' 'arpa/*' 'netinet/*' 'curl/*')
system_folders="platform platform/system platform/net"
system_folders_named="platform/, platform/system/ and platform/net/"

if [[ ! -d "$src" ]]; then
  echo "layers: $src is not a folder, so there is nothing to check"
  exit 1
fi
# The listing is read whole before the files are: a `find` that fails ends the check here,
# where inside the loop's input its status would be lost.
mapfile -d '' files < <(find "$src" \( -name '*.cpp' -o -name '*.h' \) -print0 | sort -z)
if ! wait $!; then
  echo "layers: the source files under $src could not be listed"
  exit 1
fi
if ((${#files[@]} == 0)); then
  echo "layers: $src holds no .cpp or .h file, so there is nothing to check"
  exit 1
fi

wrong_way=0
system_outside=0
for file in "${files[@]}"; do
  relative="${file#"$src"/}"
  from=$(dirname "$relative")
  if [[ ! -v "allowed[$from]" ]]; then
    echo "$relative: folder $from has no place in the layers (add it to tests/layers.sh)"
    wrong_way=1
    continue
  fi
  # grep finds nothing (1) in a file without includes; anything worse (2) ends the check.
  includes=$(grep -n '^[[:space:]]*#[[:space:]]*include[[:space:]]*["<]' "$file") || (($? == 1))
  while IFS= read -r line; do
    [[ -n "$line" ]] || continue
    number="${line%%:*}"
    directive="${line#*:}"
    if [[ "$directive" =~ include[[:space:]]*\"([^\"]*)\" ]]; then
      target="${BASH_REMATCH[1]}"
      to=$(dirname "$target")
      [[ "$to" == "$from" ]] && continue
      if [[ " ${allowed[$from]} " != *" $to "* ]]; then
        echo "$relative:$number: includes $target, but $from/ may include only" \
          "${allowed[$from]:-nothing but its own folder}"
        wrong_way=1
      fi
    elif [[ "$directive" =~ include[[:space:]]*\<([^\>]*)\> ]]; then
      target="${BASH_REMATCH[1]}"
      [[ " $system_folders " == *" $from "* ]] && continue
      for header in "${system_headers[@]}"; do
        # shellcheck disable=SC2053 # the pattern is meant to match
        if [[ "$target" == $header ]]; then
          echo "$relative:$number: includes <$target>, but only $system_folders_named may" \
            "include the system's and libcurl's headers"
          system_outside=1
          break
        fi
      done
    fi
  done <<< "$includes"
done

if ((wrong_way)); then
  echo "layers: an include points the wrong way (the allowed directions are at the top of tests/layers.sh)"
fi
if ((system_outside)); then
  echo "layers: a system header is included outside platform/ or in platform/text/ (the headers are listed in tests/layers.sh)"
fi
if ((wrong_way || system_outside)); then
  exit 1
fi
echo "layers: every include of src/ points to its own folder or below, and only $system_folders_named include the system's headers"
