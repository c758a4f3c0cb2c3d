# bash completion for dravelAgent: its commands, its options and their values.
#
# The agent reads a command only as the first argument and stops reading options at the first
# word that is neither an option nor an option's value, so nothing is offered after such a word.

_dravelAgent() {
    local cur=${COMP_WORDS[COMP_CWORD]}
    local prev=
    ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
    local commands='init close help'
    local all_options='-mode -u -p -o -pr -r -file -op -runId -h -help'
    COMPREPLY=()

    # "-op=U" reaches us as "-op", "=", "U" because "=" breaks words in bash.
    local option=
    if [[ $cur == = ]]; then
        option=$prev
        cur=
    elif [[ $prev == = ]] && ((COMP_CWORD > 1)); then
        option=${COMP_WORDS[COMP_CWORD - 2]}
    fi

    # Walk the words before the cursor as the agent's option parser would.
    local i=1 word command= expecting_value=
    if ((COMP_CWORD > 1)); then
        word=${COMP_WORDS[1]}
        if [[ -n $word && $word != -* ]]; then
            command=$word
            i=2
        fi
    fi
    for ((; i < COMP_CWORD; i++)); do
        word=${COMP_WORDS[i]}
        if [[ -n $expecting_value ]]; then
            expecting_value=
        elif [[ $word == = ]]; then
            # The joined value follows in the next word, if the cursor is not already on it.
            ((i + 1 < COMP_CWORD)) && ((i++))
        elif [[ $word == -- ]]; then
            return 0
        elif [[ $word == @(-|--)@(h|help) ]]; then
            # The agent prints its option listing there and reads no further.
            return 0
        elif [[ $word == -?* ]]; then
            [[ ${COMP_WORDS[i + 1]} == = ]] || expecting_value=1
        else
            return 0
        fi
    done
    [[ $command == help ]] && return 0
    if [[ -z $option && -n $expecting_value ]]; then
        option=$prev
    fi

    case ${option#-} in
    -op | op)
        mapfile -t COMPREPLY < <(compgen -W 'UP U P' -- "$cur")
        return 0
        ;;
    -mode | mode)
        # I is the watch mode; any other value, X by custom, the one-shot upload.
        mapfile -t COMPREPLY < <(compgen -W 'I X' -- "$cur")
        return 0
        ;;
    -file | file)
        if declare -F _filedir >/dev/null; then
            _filedir
        else
            compopt -o filenames 2>/dev/null
            mapfile -t COMPREPLY < <(compgen -f -- "$cur")
        fi
        return 0
        ;;
    ?*)
        # Every other option takes free text: user, password, names, run id.
        return 0
        ;;
    esac

    local options=$all_options
    case $command in
    init) options='-u -p -o -pr -r -h -help' ;;
    close) options='-u -p -o -pr -r -runId -h -help' ;;
    esac
    if ((COMP_CWORD == 1)) && [[ $cur != -* ]]; then
        mapfile -t COMPREPLY < <(compgen -W "$commands" -- "$cur")
    elif [[ $cur == -* || -z $cur ]]; then
        mapfile -t COMPREPLY < <(compgen -W "$options" -- "$cur")
    fi
    return 0
}

complete -F _dravelAgent dravelAgent
