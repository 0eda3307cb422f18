#!/usr/bin/env bash
# The walls between the rooms of docs/architecture.md, checked on the
# sources: each room includes only what the map lets it, and the kernel's
# exports are defined by its entry points alone. Prints every include that
# crosses a wall, and fails if there is one.
# Usage: scripts/check_includes.sh
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

failures=0
fail() {
    printf 'check_includes: %s\n' "$*" >&2
    failures=$((failures + 1))
}

# The quoted includes of the C and C++ sources under a folder, as
# "file:line:header".
quoted_includes() {
    git grep -n -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' -- "$@" ':(exclude)*.md' 2>/dev/null |
        sed -E 's/^([^:]*):([0-9]+):.*#[[:space:]]*include[[:space:]]*"([^"]*)".*/\1:\2:\3/'
}

# The headers that a room shows the others, as they are included: those
# under its include/ folder by their path below it ("imageio/formats.hpp"),
# or for a room without one, those in the folder itself by name.
public_headers() {
    local dir=$1
    if [ -d "$dir/include" ]; then
        find "$dir/include" -type f \( -name '*.h' -o -name '*.hpp' \) -printf '%P\n'
    elif [ -d "$dir" ]; then
        find "$dir" -maxdepth 1 -type f \( -name '*.h' -o -name '*.hpp' \) -printf '%f\n'
    fi
}

# room_may_include ROOM "allowed header patterns (extended regex)" [message]
# Every quoted include in ROOM must match one of the patterns, or name a
# header in ROOM itself.
room_may_include() {
    local room=$1 allowed=$2 what=$3
    [ -d "$room" ] || return 0
    local own
    # By name, by path, and by the path below an include/ folder.
    own=$(find "$room" -type f \( -name '*.h' -o -name '*.hpp' \) -printf '%P\n%f\n' |
        sed -E '/(^|\/)include\//{p;s#^(.*/)?include/##}' | sort -u)
    local file line header
    while IFS=: read -r file line header; do
        [ -n "$file" ] || continue
        # An adapter's tests and fuzz harnesses may play the toolkit too.
        if [[ $file =~ (^|/)(tests?|testing)/|_test\.(c|cpp|hpp)$|(^|/)fuzz_[a-z_]+\.cpp$ ]]; then
            continue
        fi
        if grep -qxF -- "$header" <<<"$own"; then
            continue
        fi
        if [[ $header =~ $allowed ]]; then
            continue
        fi
        fail "$file:$line: includes \"$header\": $what"
    done < <(quoted_includes "$room")
}

kova_interface='^(kova|kova_memory|kova_test|host_records)\.h$|^(packed|utf16)\.hpp$'

# The filter and the module: the kernel's interface and their own headers.
# drhalo_exports.h declares the entry points that the filter defines.
room_may_include src/fileformats "$kova_interface|^drhalo_exports\.h$" \
    "the filter needs the kernel's headers only"
room_may_include src/module "$kova_interface|^(drhalo|codec|palette|cut_layout)\.hpp$" \
    "the module needs the filter and the kernel's headers only"

# The colour types and the platform layer stand on nothing of ours.
room_may_include src/colour '^$' "the colour types include nothing of the project"
# utf16.hpp: the kernel's paths are UTF-16, and its conversions are the one
# pair every side uses.
room_may_include src/platform '^utf16\.hpp$' "the platform layer includes nothing of the project but the path text"

# imageio: its own headers and the colour types; nothing of CUT.
room_may_include src/imageio '^drhalo/colour\.hpp$' "imageio uses nothing of CUT"

# The kernel's inside: its interface and its own headers.
room_may_include kernel '^$' "the kernel includes its own headers only"

# halocut: the host library's public headers, imageio, the platform layer.
public_hostlib='^drhalo/[a-z_]+\.(h|hpp)$'
imageio_headers=$(public_headers src/imageio | sed 's/\./\\./g' | paste -sd'|')
platform_headers=$(public_headers src/platform | sed 's/\./\\./g' | paste -sd'|')
halocut_allowed="$public_hostlib|^utf16\.hpp$"
[ -n "$imageio_headers" ] && halocut_allowed+="|^(imageio/)?($imageio_headers)\$"
[ -n "$platform_headers" ] && halocut_allowed+="|^(platform/)?($platform_headers)\$"
room_may_include tools "$halocut_allowed" \
    "halocut includes the host library's public headers, imageio and the platform layer only"

# The adapters: the host library's public headers.
for adapter in python desktop web gimp vips; do
    room_may_include "$adapter" "$public_hostlib" \
        "an adapter reaches the filter through the host library's public headers only"
done

# The kernel's exports: defined only by its entry points. An exported
# operation is a definition with KOVA_API (or extern "C") outside the
# entry points' file.
entry_points=kernel/src/entry_points.cpp
if [ -f "$entry_points" ]; then
    while IFS= read -r hit; do
        fail "$hit: a kernel export defined outside $entry_points"
    done < <(git grep -n -E '^(KOVA_API|extern "C")[^;]*\)[[:space:]]*(\{|$)' -- kernel/src ':(exclude)'"$entry_points" 2>/dev/null)
    while IFS= read -r hit; do
        fail "$hit: extern \"C\" block outside $entry_points"
    done < <(git grep -n -E '^extern "C"[[:space:]]*\{' -- kernel/src ':(exclude)'"$entry_points" 2>/dev/null)
fi
# Nothing outside the kernel defines one of its operations.
while IFS= read -r hit; do
    fail "$hit: a kernel operation defined outside the kernel"
done < <(git grep -n -E '^[A-Za-z_][A-Za-z_0-9 \*]*[[:space:]\*](kernel(Open|Close|Read|Write|Seek|Alloc|Free|SetPalette|DefaultPalette|ConvertBitmap|ModuleLoad))[[:space:]]*\([^;]*$' \
    -- src tools python desktop web gimp vips 2>/dev/null)

if [ "$failures" -gt 0 ]; then
    printf 'check_includes: %d include(s) cross a wall of docs/architecture.md\n' "$failures" >&2
    exit 1
fi
echo "check_includes: every room includes only what docs/architecture.md lets it"
