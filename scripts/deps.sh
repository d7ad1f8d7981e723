#!/bin/sh
# Installs the Debian packages the build and the tests need, when missing.
set -eu
packages="cmake ninja-build g++ pkg-config binutils openssl libssl-dev libfmt-dev
          libgtest-dev libgmock-dev libbenchmark-dev"
if [ "${1:-}" = test ]; then
  packages="$packages clang libclang-rt-14-dev clang-format ffmpeg rtmpdump nginx-light libnginx-mod-rtmp"
fi
missing=""
for p in $packages; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
echo "installing:$missing"
if [ "$(id -u)" -eq 0 ]; then sudo=""; else sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq || true
# shellcheck disable=SC2086
$sudo apt-get install -y -qq --no-install-recommends $missing
