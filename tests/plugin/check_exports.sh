#!/bin/sh
# Usage: check_exports.sh LIBRARY NM
# Passes when LIBRARY defines exactly sbPlugInFactory2 and sbPlugInName2 in
# its dynamic symbol table. Skips (77) where that table is not ELF's.
set -eu
lib=$1
nm=${2:-nm}

if [ "$(uname -s)" != Linux ]; then
    echo "skipped: dynamic symbol check is for Linux only"
    exit 77
fi
if [ ! -x "$nm" ] && ! command -v "$nm" >/dev/null 2>&1; then
    echo "nm not found" >&2
    exit 1
fi

exported=$("$nm" -D --defined-only "$lib" | awk 'NF >= 3 { print $3 }' | sort)
expected=$(printf 'sbPlugInFactory2\nsbPlugInName2\n')
if [ "$exported" != "$expected" ]; then
    echo "unexpected dynamic symbols in $lib:" >&2
    echo "$exported" >&2
    exit 1
fi
echo "exports: $(echo $exported)"
