# bash completion for halocut: its commands, their options, the values of
# those options, and image files by extension (in any case).
#
# The commands and options are read from the help of the halocut being
# completed, so that they are always the ones it takes: "Commands:" of
# `halocut --help`, "Options:" of `halocut help COMMAND`. An option's value
# goes by what help shows for it: "a|b|c" those words, DIR a folder, FILE,
# IN or OUT a file; anything else (a number) is not completed.

# The name parts of a help list: the lines of `$2` under the heading `$1`
# up to the next empty line, without their text.
_halocut_list() {
    local heading=$1 line in_list=0
    while IFS= read -r line; do
        if [[ $in_list -eq 0 ]]; then
            [[ $line == "$heading" ]] && in_list=1
            continue
        fi
        [[ -z $line ]] && break
        [[ $line == "  "[!\ ]* ]] || continue
        line=${line#  }
        printf '%s\n' "${line%%  *}"
    done <<<"$2"
}

# Image files and folders starting with `$1`.
_halocut_images() {
    local file lower
    compopt -o filenames 2>/dev/null
    while IFS= read -r file; do
        lower=${file,,}
        if [[ -d $file ]]; then
            COMPREPLY+=("$file")
            continue
        fi
        case $lower in
        *.cut | *.png | *.ppm | *.jpg | *.jpeg | *.gif | *.bmp | *.pnm | *.pgm) COMPREPLY+=("$file") ;;
        esac
    done < <(compgen -f -- "$1")
}

_halocut() {
    local tool=${COMP_WORDS[0]} cur=${COMP_WORDS[COMP_CWORD]} prev=""
    local command="" i
    COMPREPLY=()
    [[ $COMP_CWORD -gt 0 ]] && prev=${COMP_WORDS[COMP_CWORD - 1]}
    # --opt=VALUE: bash splits the word at '='.
    if [[ $cur == "=" ]]; then
        prev=${COMP_WORDS[COMP_CWORD - 1]}
        cur=""
    elif [[ $prev == "=" && $COMP_CWORD -ge 2 ]]; then
        prev=${COMP_WORDS[COMP_CWORD - 2]}
    fi

    if [[ $COMP_CWORD -eq 1 ]]; then
        if [[ $cur == -* ]]; then
            local names=() entry
            while IFS= read -r entry; do
                names+=(${entry//,/})
            done < <(_halocut_list "Options:" "$("$tool" --help 2>/dev/null)")
            mapfile -t COMPREPLY < <(compgen -W "${names[*]}" -- "$cur")
        else
            mapfile -t COMPREPLY < <(compgen -W "$(_halocut_list "Commands:" "$("$tool" --help 2>/dev/null)" |
                cut -d' ' -f1 | sort -u)" -- "$cur")
        fi
        return 0
    fi
    command=${COMP_WORDS[1]}

    # The command's options, each with the value it takes (or none).
    local -A value_of=()
    local entry spelling value name
    while IFS= read -r entry; do
        value=""
        spelling=${entry}
        if [[ $entry == *" "[!-]* ]]; then
            value=${entry##* }
            spelling=${entry% *}
        fi
        for name in ${spelling//,/}; do
            value_of[$name]=$value
        done
    done < <(_halocut_list "Options:" "$("$tool" help "$command" 2>/dev/null)")

    # After "--" everything is a file.
    for ((i = 2; i < COMP_CWORD; i++)); do
        if [[ ${COMP_WORDS[i]} == "--" ]]; then
            _halocut_images "$cur"
            return 0
        fi
    done

    # The value of the option before.
    if [[ -n $prev && -n ${value_of[$prev]+set} && -n ${value_of[$prev]} ]]; then
        value=${value_of[$prev]}
        case $value in
        *"|"*) mapfile -t COMPREPLY < <(compgen -W "${value//|/ }" -- "$cur") ;;
        DIR)
            compopt -o filenames 2>/dev/null
            mapfile -t COMPREPLY < <(compgen -d -- "$cur")
            ;;
        FILE | IN | OUT) _halocut_images "$cur" ;;
        esac
        return 0
    fi

    if [[ $cur == -* ]]; then
        mapfile -t COMPREPLY < <(compgen -W "${!value_of[*]}" -- "$cur")
    elif [[ $command == help ]]; then
        mapfile -t COMPREPLY < <(compgen -W "$(_halocut_list "Commands:" "$("$tool" --help 2>/dev/null)" |
            cut -d' ' -f1 | sort -u)" -- "$cur")
    else
        _halocut_images "$cur"
    fi
    return 0
}

complete -F _halocut halocut
