#!/bin/sh
# Installs the build into a scratch prefix and builds a consumer against it.
set -eu
build="$1"; consumer="$2"; work="$3"
rm -rf "$work"; mkdir -p "$work"
prefix="$work/prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null
libdir=$(find "$prefix" -name 'libkavrel.so' -printf '%h\n' | head -n1)

cmake -S "$consumer" -B "$work/cmake" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cmake" >/dev/null
LD_LIBRARY_PATH="$libdir" "$work/cmake/consumer"

export PKG_CONFIG_PATH="$libdir/pkgconfig"
cc -std=c11 -Wall -Wextra -Werror -pedantic "$consumer/main.c" -o "$work/pc_consumer" \
   $(pkg-config --cflags --libs kavrel)
LD_LIBRARY_PATH="$libdir" "$work/pc_consumer"
