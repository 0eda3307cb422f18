#!/usr/bin/env bash
# halocut's bash completion, run as bash runs it: the words of a command line
# in COMP_WORDS, the completion function called, its answers in COMPREPLY.
# Usage: halocut_completion_test.sh HALOCUT COMPLETION_SCRIPT
set -uo pipefail

halocut=$1
# shellcheck source=/dev/null
source "$2"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
mkdir "sub folder" out
touch -- -dash.cut a.cut B.CUT c.Png d.jpeg e.JPG f.gif g.bmp h.pnm i.pgm j.ppm notes.txt image.PAL "sub folder/x.cut"

failures=0
# expect "WORDS..." WANT...: the completions of the last word (which may be
# empty) are exactly WANT, in any order.
expect() {
    local line=$1
    shift
    read -r -a COMP_WORDS <<<"$line"
    [[ $line == *" " ]] && COMP_WORDS+=("")
    COMP_WORDS[0]=$halocut
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    _halocut
    local have want
    have=$(printf '%s\n' "${COMPREPLY[@]}" | sort)
    want=$(printf '%s\n' "$@" | sort)
    if [[ $have != "$want" ]]; then
        echo "FAIL: '$line': have [$(echo $have)], want [$(echo $want)]" >&2
        failures=$((failures + 1))
    fi
}

commands=(info convert check thumbnail help)
expect "halocut " "${commands[@]}"
expect "halocut c" convert check
expect "halocut --v" --version
expect "halocut help " "${commands[@]}"
expect "halocut help in" info
# Each command's own options, and not another's.
expect "halocut info --j" --jobs --json
expect "halocut check --j" --jobs --json
expect "halocut convert --f" --fill --force
expect "halocut check --r" --rescue
expect "halocut thumbnail --s" --size
# Every option that convert's help lists, read here in another way.
mapfile -t convert_options < <("$halocut" help convert | grep -E '^  -' | grep -oE '(^  |, )--?[a-z0-9-]+' |
    grep -oE -- '--?[a-z0-9-]+')
expect "halocut convert -" "${convert_options[@]}"
[[ " ${convert_options[*]} " == *" --output-dir "* && " ${convert_options[*]} " == *" -f "* ]] ||
    { echo "FAIL: convert's options not read from its help: ${convert_options[*]}" >&2; failures=$((failures + 1)); }
# Values: the choices, a folder, nothing for a number.
expect "halocut convert --to " png ppm gif bmp cut
expect "halocut convert --to p" png ppm
expect "halocut convert -t c" cut
expect "halocut convert -t g" gif
expect "halocut convert --to = " png ppm gif bmp cut
expect "halocut convert --to = pp" ppm
expect "halocut convert a.cut -o " "sub folder" out
expect "halocut convert --jobs "
# Operands: images of every input and output kind in any case, and folders.
expect "halocut convert " -dash.cut a.cut B.CUT c.Png d.jpeg e.JPG f.gif g.bmp h.pnm i.pgm j.ppm "sub folder" out
expect "halocut info -q B" B.CUT
expect "halocut convert -- -" -dash.cut
expect "halocut convert a.cut sub" "sub folder"

if [[ $failures -ne 0 ]]; then
    echo "$failures completion cases failed" >&2
    exit 1
fi
echo "completion: every case as expected"
