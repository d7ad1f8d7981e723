#!/bin/sh
# Every defined dynamic symbol of the shared library starts with kavrel_,
# and every function of the C interface is there.
set -eu
lib="$1"
symbols=$(nm -D --defined-only "$lib" | awk '{print $NF}')
[ -n "$symbols" ] || { echo "no exported symbols in $lib"; exit 1; }
for f in kavrel_error_string kavrel_version_major kavrel_version_minor kavrel_version_patch \
         kavrel_version_string kavrel_tls_supported kavrel_conn_get_fd \
         kavrel_server_create kavrel_server_listen kavrel_server_poll kavrel_server_stop \
         kavrel_server_destroy \
         kavrel_client_create kavrel_client_connect kavrel_client_publish kavrel_client_play \
         kavrel_client_send_frame kavrel_client_poll kavrel_client_finish kavrel_client_destroy; do
  echo "$symbols" | grep -qx "$f" || { echo "$f missing"; exit 1; }
done
stray=$(echo "$symbols" | grep -v '^kavrel_' || true)
if [ -n "$stray" ]; then
  echo "symbols outside kavrel_:"; echo "$stray"; exit 1
fi
echo "$symbols" | wc -l
