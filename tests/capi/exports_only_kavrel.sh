#!/bin/sh
# Every defined dynamic symbol of the shared library starts with kavrel_.
set -eu
lib="$1"
symbols=$(nm -D --defined-only "$lib" | awk '{print $NF}')
[ -n "$symbols" ] || { echo "no exported symbols in $lib"; exit 1; }
echo "$symbols" | grep -q '^kavrel_error_string$' || { echo "kavrel_error_string missing"; exit 1; }
stray=$(echo "$symbols" | grep -v '^kavrel_' || true)
if [ -n "$stray" ]; then
  echo "symbols outside kavrel_:"; echo "$stray"; exit 1
fi
echo "$symbols" | wc -l
