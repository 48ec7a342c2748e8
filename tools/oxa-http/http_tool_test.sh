#!/usr/bin/env bash
# Compares oxa-http with curl byte for byte against an nginx started on loopback.
set -euo pipefail
tool="$1"
calist="$2"
dir="$(mktemp -d /tmp/oxa_http_tool_XXXXXX)"
pid=""
proxypid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  [ -n "$proxypid" ] && kill "$proxypid" 2>/dev/null && wait "$proxypid" 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT
export OXA_HOST_ROOT="$dir/root"
mkdir -p "$OXA_HOST_ROOT"
freeport() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
port="$(freeport)"
tlsport="$(freeport)"
proxyport="$(freeport)"
otherport="$(freeport)"
# The host root's CA list, and a server certificate for localhost under its first root.
"$calist" "$OXA_HOST_ROOT" >/dev/null
"$calist" issue "$OXA_HOST_ROOT" 0 localhost "$dir/tls" >/dev/null
cafile="$OXA_HOST_ROOT/oxa_dak/common/cert/CA_LIST.cer"
mkdir -p "$dir/www/dav"
head -c 3000000 /dev/urandom >"$dir/www/big.bin"
seq 1 50000 >"$dir/www/text.txt"
mkdir -p "$dir/www/auth"
cp "$dir/www/text.txt" "$dir/www/auth/text.txt"
printf 'user:%s\n' "$(openssl passwd -apr1 secret)" >"$dir/htpasswd"
cat >"$dir/nginx.conf" <<CONF
daemon off; master_process off; worker_processes 1;
error_log $dir/error.log; pid $dir/nginx.pid;
events { worker_connections 64; }
http {
  access_log off; client_body_temp_path $dir/body; proxy_temp_path $dir/proxy;
  fastcgi_temp_path $dir/fcgi; uwsgi_temp_path $dir/uwsgi; scgi_temp_path $dir/scgi;
  types { text/plain txt; }
  server {
    listen 127.0.0.1:$port; root $dir/www;
    gzip on; gzip_types text/plain; gzip_min_length 1;
    location /dav/ { dav_methods PUT DELETE; }
    location /post { return 200 "posted\n"; }
    location /auth/ { auth_basic "oxa"; auth_basic_user_file $dir/htpasswd; }
    location = /moved { return 301 /text.txt; }
    location = /moved-auth { return 301 /auth/text.txt; }
    location = /away { return 302 http://127.0.0.2:$otherport/auth/text.txt; }
    location = /loop { return 302 /loop; }
    location /slow/ { alias $dir/www/; limit_rate 2k; }
    location = /setcookie { add_header Set-Cookie "sid=abc123; Path=/; Max-Age=3600"; return 200 "set\n"; }
    location = /echocookie { return 200 "\$http_cookie\n"; }
  }
  server {
    listen 127.0.0.1:$tlsport ssl; root $dir/www;
    ssl_certificate $dir/tls/cert.pem; ssl_certificate_key $dir/tls/key.pem;
    location = /away { return 302 http://127.0.0.2:$otherport/auth/text.txt; }
  }
  # Another origin asking for the same credentials: it logs whether any came.
  log_format seen '\$status \$request_uri auth=\$http_authorization';
  server {
    listen 127.0.0.2:$otherport; root $dir/www; access_log $dir/other.log seen;
    location /auth/ { auth_basic "oxa"; auth_basic_user_file $dir/htpasswd; }
  }
}
CONF
cat >"$dir/tinyproxy.conf" <<CONF
Port $proxyport
Listen 127.0.0.1
Allow 127.0.0.1
LogFile "$dir/tinyproxy.log"
$( [ "$(id -u)" = 0 ] && printf 'User nobody\nGroup nogroup\n' )
CONF
chmod 777 "$dir"
/usr/bin/tinyproxy -d -c "$dir/tinyproxy.conf" &
proxypid=$!
/usr/sbin/nginx -p "$dir" -c "$dir/nginx.conf" &
pid=$!
for _ in $(seq 100); do
  curl -s -o /dev/null "http://127.0.0.1:$port/" && break
  sleep 0.05
done
base="http://127.0.0.1:$port"
fails=0
check() {  # name, then the arguments both tools take
  local name="$1"
  shift
  "$tool" "$@" >"$dir/ours" || { echo "FAIL $name: oxa-http exit $?"; fails=$((fails + 1)); return; }
  curl -s "$@" >"$dir/theirs"
  if cmp -s "$dir/ours" "$dir/theirs"; then echo "ok   $name"; else echo "FAIL $name: output differs"; fails=$((fails + 1)); fi
}
check get "$base/big.bin"
check text "$base/text.txt"
# Compressed: ours inflates what it asked for, as curl --compressed does.
"$tool" -H "Accept-Encoding: gzip" "$base/text.txt" >"$dir/ours"
curl -s --compressed "$base/text.txt" >"$dir/theirs"
cmp -s "$dir/ours" "$dir/theirs" && echo "ok   gzip" || { echo "FAIL gzip"; fails=$((fails + 1)); }
check post -d "a=1&b=2" "$base/post"
check missing "$base/missing"
head -c 100000 /dev/urandom >"$dir/upload"
"$tool" -X PUT --data-file "$dir/upload" "$base/dav/up.bin" >/dev/null
check put-back "$base/dav/up.bin"
cmp -s "$dir/upload" "$dir/ours" || { echo "FAIL put: stored body differs"; fails=$((fails + 1)); }
"$tool" -o "$dir/file" "$base/big.bin"
cmp -s "$dir/file" "$dir/www/big.bin" || { echo "FAIL -o"; fails=$((fails + 1)); }
"$tool" -I "$base/big.bin" | grep -q "^Content-Length: 3000000" || { echo "FAIL -I"; fails=$((fails + 1)); }
# Credentials, redirects and cookies.
check "basic auth" -u user:secret "$base/auth/text.txt"
check "auth refused" "$base/auth/text.txt"
check "redirect followed" -L "$base/moved"
check "redirect not followed" "$base/moved"
# -u credentials answer the URL's own scheme, host and port only (curl's rule without
# --location-trusted): a redirect to another server gets its 401, also from https.
check "credentials across a same-origin redirect" -L -u user:secret "$base/moved-auth"
check "credentials kept from another origin" -L -u user:secret "$base/away"
"$tool" --cacert-root -L -u user:secret "https://localhost:$tlsport/away" >"$dir/ours" &&
  curl -s --cacert "$cafile" -L -u user:secret "https://localhost:$tlsport/away" >"$dir/theirs" &&
  cmp -s "$dir/ours" "$dir/theirs" && echo "ok   no credentials from https to http" ||
  { echo "FAIL no credentials from https to http"; fails=$((fails + 1)); }
# nginx writes a request's log line after its response: wait for the last one.
for _ in $(seq 100); do
  [ "$(grep -c '^401 ' "$dir/other.log" 2>/dev/null)" -ge 4 ] && break
  sleep 0.05
done
[ "$(grep -c '^401 /auth/text.txt auth=-$' "$dir/other.log")" = 4 ] && ! grep -q 'auth=Basic' "$dir/other.log" &&
  echo "ok   no credentials reached the other origin" ||
  { echo "FAIL credentials reached the other origin: $(cat "$dir/other.log")"; fails=$((fails + 1)); }
# A redirect loop ends at the redirect limit with a failure, as curl's does (exit 47).
set +e
"$tool" -L "$base/loop" >"$dir/ours" 2>"$dir/err"
st=$?
curl -s -L "$base/loop" >/dev/null
cst=$?
set -e
[ "$st" = 47 ] && [ "$cst" = 47 ] && [ ! -s "$dir/ours" ] && grep -q "redirect limit" "$dir/err" &&
  echo "ok   redirect limit" || { echo "FAIL redirect limit: $st (curl $cst)"; fails=$((fails + 1)); }
# -m bounds the whole request: a body trickling at 2 KB/s is cut with the time-out code.
set +e
"$tool" -m 0.5 "$base/slow/big.bin" >"$dir/ours" 2>"$dir/err"
st=$?
set -e
[ "$st" = 1 ] && grep -qx '0x80431068 (TIMEOUT)' "$dir/err" && [ "$(stat -c %s "$dir/ours")" -lt 3000000 ] &&
  echo "ok   max time" || { echo "FAIL max time: $st $(tail -1 "$dir/err")"; fails=$((fails + 1)); }
check "max time not reached" -m 30 "$base/text.txt"
"$tool" -c "$dir/jar" "$base/setcookie" >/dev/null && "$tool" -b "$dir/jar" "$base/echocookie" >"$dir/ours" &&
  [ "$(cat "$dir/ours")" = "sid=abc123" ] && echo "ok   cookies" || { echo "FAIL cookies"; fails=$((fails + 1)); }
# The -v header dump masks cookie values.
"$tool" -v "$base/setcookie" 2>"$dir/err" >/dev/null
grep -q '^Set-Cookie: \*\*\*\*$' "$dir/err" && ! grep -q abc123 "$dir/err" && echo "ok   masked dump" ||
  { echo "FAIL masked dump"; fails=$((fails + 1)); }
# HTTPS verified against the host root's CA list, direct and through the proxy's tunnel;
# plain through the proxy in absolute form.
tls="https://localhost:$tlsport"
for _ in $(seq 100); do
  curl -s -o /dev/null "http://127.0.0.1:$proxyport/" && break
  sleep 0.05
done
"$tool" --cacert-root "$tls/big.bin" >"$dir/ours" && curl -s --cacert "$cafile" "$tls/big.bin" >"$dir/theirs" &&
  cmp -s "$dir/ours" "$dir/theirs" && cmp -s "$dir/ours" "$dir/www/big.bin" && echo "ok   https" ||
  { echo "FAIL https"; fails=$((fails + 1)); }
"$tool" --cacert-root -x "127.0.0.1:$proxyport" "$tls/text.txt" >"$dir/ours" &&
  curl -s --cacert "$cafile" -x "127.0.0.1:$proxyport" "$tls/text.txt" >"$dir/theirs" &&
  cmp -s "$dir/ours" "$dir/theirs" && echo "ok   https via proxy" || { echo "FAIL https via proxy"; fails=$((fails + 1)); }
check "plain via proxy" -x "http://127.0.0.1:$proxyport" "$base/text.txt"
set +e
"$tool" "$tls/big.bin" >/dev/null 2>&1
st=$?
set -e
[ "$st" = 2 ] || { echo "FAIL https without --cacert-root: $st"; fails=$((fails + 1)); }
# Failures: code on standard error, exit status 1.
set +e
"$tool" "http://127.0.0.1:1/" >/dev/null 2>"$dir/err"
st=$?
set -e
[ "$st" = 1 ] && grep -qx '0x8041013d (CONNREFUSED)' "$dir/err" ||
  { echo "FAIL refused connection: $st $(cat "$dir/err")"; fails=$((fails + 1)); }
exit "$fails"
