#!/usr/bin/env bash
# Checks the Windows module's binding tables as `objdump -p` prints them:
#  - the module exports exactly fltInfo @1, fltLoad @2, fltSave @3 and
#    KOVA_Load @4, each by name and ordinal, and nothing else;
#  - its imports from the kernel DLL are ordinals only, no names, and they are
#    the kernel operations' ordinals;
#  - the kernel DLL exports each operation at its ordinal without a name.
# Usage: windows_module_tables.sh OBJDUMP MODULE.dll KERNEL.dll
set -euo pipefail

if [ $# -ne 3 ]; then
    echo "usage: $0 OBJDUMP MODULE.dll KERNEL.dll" >&2
    exit 2
fi
objdump=$1
module=$2
kernel=$3
kernel_name=$(basename "$kernel")
failed=0

fail() {
    echo "FAIL: $*"
    failed=1
}

# The kernel operations the module calls, by ordinal.
kernel_ordinals="8 39 135 137 183 184 185 187 188 216 1402"

# "ORDINAL NAME" for each named export, then "ORDINAL -" for each address
# table entry, from objdump's export tables.
export_entries() {
    "$objdump" -p "$1" | awk '
        /^Export Address Table -- Ordinal Base/ { base = $NF; in_eat = 1; next }
        /^\[Ordinal\/Name Pointer\] Table/ { in_eat = 0; in_names = 1; next }
        in_eat && /Export RVA/ {
            match($0, /\+base\[ *[0-9]+\]/)
            ordinal = substr($0, RSTART, RLENGTH); gsub(/[^0-9]/, "", ordinal)
            print ordinal, "-"
            next
        }
        in_names && /^\t\[ *[0-9]+\] / {
            match($0, /\[ *[0-9]+\]/)
            index_ = substr($0, RSTART, RLENGTH); gsub(/[^0-9]/, "", index_)
            print index_ + base, $NF
            next
        }
        in_eat && /^$/ { next }
        in_names && /^$/ { in_names = 0 }
    '
}

# "HINT_OR_ORDINAL MEMBER_NAME" for each import from DLL $2 (any case).
import_entries() {
    "$objdump" -p "$1" | awk -v dll="$2" '
        /^\tDLL Name: / { current = tolower($3); next }
        current == tolower(dll) && /^\t[0-9a-f]+\t/ { print $2, $3; next }
        /^$/ && current != "" && seen { current = "" }
        current == tolower(dll) && /Member-Name/ { seen = 1 }
    '
}

# --- the module's exports
exports=$(export_entries "$module")
named=$(awk '$2 != "-" { print $1 ":" $2 }' <<<"$exports" | sort | tr '\n' ' ')
addressed=$(awk '$2 == "-" { print $1 }' <<<"$exports" | sort -n | tr '\n' ' ')
if [ "$named" != "1:fltInfo 2:fltLoad 3:fltSave 4:KOVA_Load " ]; then
    fail "the module's export table is not exactly fltInfo @1, fltLoad @2, fltSave @3, KOVA_Load @4: ${named:-none}"
fi
if [ "$addressed" != "1 2 3 4 " ]; then
    fail "the module's export address table is not exactly ordinals 1-4: ${addressed:-none}"
fi

# --- the module's imports from the kernel
imports=$(import_entries "$module" "$kernel_name")
if [ -z "$imports" ]; then
    fail "the module imports nothing from $kernel_name"
fi
imported=""
while read -r ordinal member; do
    [ -n "$ordinal" ] || continue
    # objdump prints an import by ordinal as the ordinal in hex and no name.
    if [ "$member" != "<none>" ]; then
        fail "the module imports $member from $kernel_name by name"
        continue
    fi
    imported+="$((16#$ordinal)) "
done <<<"$imports"
imported=$(tr ' ' '\n' <<<"$imported" | sed '/^$/d' | sort -n | tr '\n' ' ')
if [ "$imported" != "$kernel_ordinals " ]; then
    fail "the module's kernel ordinals are not the kernel operations': ${imported:-none}"
fi

# --- the kernel's exports: each operation at its ordinal, without a name
kernel_exports=$(export_entries "$kernel")
for ordinal in $kernel_ordinals; do
    if ! grep -qx "$ordinal -" <<<"$kernel_exports"; then
        fail "$kernel_name exports nothing at ordinal $ordinal"
    fi
    if awk -v o="$ordinal" '$1 == o && $2 != "-" { found = 1 } END { exit !found }' <<<"$kernel_exports"; then
        fail "$kernel_name exports ordinal $ordinal by name"
    fi
done
if awk '$2 ~ /^kernel/ { found = 1 } END { exit !found }' <<<"$kernel_exports"; then
    fail "$kernel_name exports a kernel operation by name"
fi

if [ "$failed" -ne 0 ]; then
    exit 1
fi
echo "ok: $(basename "$module") exports ${named% }; imports ordinals ${imported% } from $kernel_name"
