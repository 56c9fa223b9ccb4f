#!/bin/sh
# Fails when the library's dynamic symbols differ from the expected list.
# usage: check_exports.sh path/to/Vorn.so expected_symbols.txt
set -eu
lib=$1
expected=$2
actual=$(mktemp)
want=$(mktemp)
trap 'rm -f "$actual" "$want"' EXIT
# Defined dynamic symbols, without the version-node entries the linker adds.
nm -D --defined-only "$lib" | awk '$2 != "A" { print $3 }' | sed 's/@.*//' | sort -u > "$actual"
sort -u "$expected" > "$want"
if ! diff -u "$want" "$actual"; then
  echo "exported symbols differ from $expected (- missing, + extra)" >&2
  exit 1
fi
echo "exports ok: $(wc -l < "$actual") symbols"
