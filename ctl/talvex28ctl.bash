# bash completion for talvex28ctl                          -*- shell-script -*-
# The commands, their options, and the channels, states, ranges and rates
# of relay and range; the host names the shell knows after --host.

_talvex28ctl() {
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
    local commands="read watch relay calibrate range info help"
    local common="--host --port --timeout --help -h"
    local rates="1.88 3.76 7.51 15.0 30.0 61.6 84.5 101.1"
    COMPREPLY=()

    case $prev in
        --host) COMPREPLY=($(compgen -A hostname -- "$cur")); return ;;
        --port | --timeout | --interval | --count | --max-wait) return ;;
    esac

    # The command, and the arguments after it (without the options).
    local i cmd= args=()
    for ((i = 1; i < COMP_CWORD; i++)); do
        case ${COMP_WORDS[i]} in
            --host | --port | --timeout | --interval | --count | --max-wait) ((i++)) ;;
            -*) ;;
            *) if [[ -z $cmd ]]; then cmd=${COMP_WORDS[i]}; else args+=("${COMP_WORDS[i]}"); fi ;;
        esac
    done

    local opts= words=
    case $cmd in
        "") opts="--host --port --timeout --help -h --version" words=$commands ;;
        read | info | relay | range) opts="--json --csv --bom $common" ;;
        watch) opts="--interval --count --json --csv --bom --quiet $common" ;;
        calibrate) opts="--wait --max-wait $common" ;;
        help) opts=$common words=$commands ;;
    esac
    case $cmd in
        relay)
            if ((${#args[@]} % 2 == 0)); then words="1 2 3 4"; else words="on off"; fi
            ;;
        range)
            # CH RANGE RATE or CH off, one after the other.
            local state=channel a
            for a in "${args[@]}"; do
                case $state in
                    channel) state=range ;;
                    range) if [[ ${a,,} == off ]]; then state=channel; else state=rate; fi ;;
                    rate) state=channel ;;
                esac
            done
            case $state in
                channel) words="1 2 3 4 5 6 7 8" ;;
                range) words="0-2.5 pm2.5 off" ;;
                rate) words=$rates ;;
            esac
            ;;
    esac
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$opts" -- "$cur"))
    else
        COMPREPLY=($(compgen -W "$words" -- "$cur"))
    fi
}
complete -F _talvex28ctl talvex28ctl
