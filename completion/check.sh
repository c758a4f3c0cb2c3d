#!/usr/bin/env bash
# Checks the bash completion: each case is a command line with the cursor at its end and the
# completions bash would offer there.
#
#   completion/check.sh     (exit status 0 when every case passes)
#
# The cases run once on plain bash and, when the bash-completion package is installed, once more
# with its helpers loaded, since the script then completes file names through them.
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
if [[ ${1:-} == --with-bash-completion ]]; then
    # shellcheck source=/dev/null
    . /usr/share/bash-completion/bash_completion
    declare -F _filedir >/dev/null || { echo "FAIL: bash-completion did not load"; exit 1; }
    label='with bash-completion'
else
    label='plain bash'
fi
# shellcheck source=completion/dravelAgent.bash
. "$here/dravelAgent.bash"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/reports"
touch "$work/results.xml" "$work/reports/a.xml" "$work/other.txt"
cd "$work" || exit 1

failures=0
# expect LINE EXPECTED...: splits LINE into words the way bash does for completion ("=" is a
# word of its own), completes the last word and compares the sorted offers with EXPECTED.
expect() {
    local line=$1
    shift
    read -r -a COMP_WORDS <<<"${line//=/ = }"
    [[ $line == *' ' ]] && COMP_WORDS+=('')
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMP_LINE=$line
    COMP_POINT=${#line}
    COMPREPLY=()
    _dravelAgent
    local got want
    got=$( ((${#COMPREPLY[@]})) && printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ')
    want=$( (($#)) && printf '%s\n' "$@" | sort | tr '\n' ' ')
    if [[ $got != "$want" ]]; then
        echo "FAIL: '$line' offered [$got], expected [$want]"
        failures=$((failures + 1))
    fi
}

all='-mode -u -p -o -pr -r -file -op -runId -h -help'
# shellcheck disable=SC2086 # the option lists are split on purpose
{
    expect 'dravelAgent ' init close help
    expect 'dravelAgent c' close
    expect 'dravelAgent i' init
    expect 'dravelAgent -' $all
    expect 'dravelAgent -r' -r -runId
    expect 'dravelAgent -h' -h -help
    expect 'dravelAgent init ' -u -p -o -pr -r -h -help
    expect 'dravelAgent init -p' -p -pr
    expect 'dravelAgent close -' -u -p -o -pr -r -runId -h -help
    expect 'dravelAgent help '
    expect 'dravelAgent help -'
    # Commands count only as the first word.
    expect 'dravelAgent -u alice ' $all
    expect 'dravelAgent -u alice -' $all
    expect 'dravelAgent -u alice i'
    # Values.
    expect 'dravelAgent -op ' UP U P
    expect 'dravelAgent -op U' UP U
    expect 'dravelAgent --op ' UP U P
    expect 'dravelAgent -mode X -op=' UP U P
    expect 'dravelAgent -mode X -op=U' UP U
    expect 'dravelAgent -mode ' I X
    expect 'dravelAgent --mode=' I X
    expect 'dravelAgent -mode I -u alice -mode X' X
    expect 'dravelAgent -file ' other.txt reports results.xml
    expect 'dravelAgent -file r' reports results.xml
    expect 'dravelAgent -file reports/' reports/a.xml
    expect 'dravelAgent -file=r' reports results.xml
    expect 'dravelAgent -u '
    expect 'dravelAgent init -runId '
    # A value may look like an option: the word after -u is always its value.
    expect 'dravelAgent -u -op ' $all
    expect 'dravelAgent -u -op -' $all
    expect 'dravelAgent -u=alice -' $all
    expect 'dravelAgent -u=alice -op ' UP U P
    # The parser stops at the first stray word and at "--".
    expect 'dravelAgent -u alice extra -'
    expect 'dravelAgent init -u a extra -'
    expect 'dravelAgent -- -'
    # The option listing ends the agent: -h and -help take no value, and nothing follows them.
    expect 'dravelAgent -h '
    expect 'dravelAgent -u alice --help -'
    expect 'dravelAgent - -'
}

# Registered for the agent's name.
complete -p dravelAgent | grep -q -- '-F _dravelAgent dravelAgent' ||
    { echo "FAIL: not registered: $(complete -p dravelAgent 2>&1)"; failures=$((failures + 1)); }

if ((failures)); then
    echo "completion, $label: $failures case(s) failed"
    exit 1
fi
echo "completion, $label: all cases pass"
if [[ -z ${1:-} && -r /usr/share/bash-completion/bash_completion ]]; then
    bash "$here/check.sh" --with-bash-completion || exit 1
fi
