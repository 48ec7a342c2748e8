#!/usr/bin/env bash
# Outside clients against the benchmark's s_server: `openssl s_time` handshakes per
# second and curl's bulk receive, with the same cipher suite.
#   outside.sh PORT DIR     (run by tls_bench with OXA_TLS_BENCH_OUTSIDE=bench/tls/outside.sh)
set -u
port="$1"
dir="$2"
echo "== openssl s_time (new handshakes, 5 s)"
openssl s_time -connect "127.0.0.1:$port" -new -time 5 -CAfile "$dir/ca.pem" -verify 2 \
  -ciphersuites TLS_AES_128_GCM_SHA256 2>/dev/null | grep -E "connections in|connections/user" || true
echo "== curl bulk receive (16 MiB, 5 runs)"
for _ in 1 2 3 4 5; do
  curl -s -o /dev/null --tls13-ciphers TLS_AES_128_GCM_SHA256 --cacert "$dir/ca.pem" \
    --resolve "www.example.test:$port:127.0.0.1" -w '%{speed_download} bytes/s\n' \
    "https://www.example.test:$port/bulk.bin"
done
