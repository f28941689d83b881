# bash completion for korvo-cast: commands, their options, files for play.
# Screen names are not offered: finding them takes seconds of network traffic.

_korvo_cast() {
    local cur=${COMP_WORDS[COMP_CWORD]}
    local prev=${COMP_WORDS[COMP_CWORD-1]}
    local IFS=$'\n'
    COMPREPLY=()

    if ((COMP_CWORD == 1)); then
        COMPREPLY=($(compgen -W $'bridge\ndevices\nresolve\nplay\npause\nresume\nstop\nseek\nstatus\ndevice-at' -- "$cur"))
        return
    fi

    case $prev in
        --to | --secs | --port | --title) return ;;  # a value of the user's own
        --subs)
            compopt -o filenames 2>/dev/null
            COMPREPLY=($(compgen -f -- "$cur"))
            return
            ;;
        --transcode)
            COMPREPLY=($(compgen -W $'auto\nalways\nnever' -- "$cur"))
            return
            ;;
    esac

    local command=${COMP_WORDS[1]} options
    case $command in
        bridge) options=$'--port\n--page' ;;
        devices) options=$'--secs\n--json' ;;
        resolve) options=--json ;;
        play) options=$'--to\n--secs\n--title\n--port\n--subs\n--transcode' ;;
        pause | resume | stop | seek | status) options=$'--to\n--secs' ;;
        *) return ;;
    esac

    if [[ $cur != -* ]]; then
        # The word after play is a link or a file.
        if [[ $command == play ]] && ((COMP_CWORD == 2)); then
            compopt -o filenames 2>/dev/null
            COMPREPLY=($(compgen -f -- "$cur"))
        fi
        [[ -n $cur ]] && return
    fi

    # Options not given yet (only an option's first occurrence counts).
    local option word fresh=()
    for option in $options; do
        for word in "${COMP_WORDS[@]:2:COMP_CWORD-2}"; do
            [[ $word == "$option" ]] && continue 2
        done
        fresh+=("$option")
    done
    COMPREPLY+=($(compgen -W "${fresh[*]}" -- "$cur"))
}
complete -F _korvo_cast korvo-cast
