# Shared by the bench scripts (sourced, not run): a temporary work folder removed at exit and a
# non-daemon nginx on 127.0.0.1 serving it, stopped by its pid.
#
#   bench_work_dir PREFIX               sets $work (with www/ and tmp/) and the exit trap
#   bench_free_port                     prints a free loopback port
#   bench_start_nginx WORKERS SERVERS [NAME]
#                                       writes $work/NAME.conf (default nginx) around the server
#                                       blocks and starts it; a second instance (another NAME) is
#                                       stopped at exit like the helpers
#   bench_wait_for URL                  returns once nginx answers URL (bounded), else fails
#
# Helpers started beside nginx (bench/lib/relay.sh) put their pids into bench_pids; the exit trap
# stops them too.
#
# Server blocks may use the log format `served` ('$request_uri $status $bytes_sent'): the resume
# figures add up the bytes nginx sent per request from it.

bench_cleanup() {
  local pid
  for pid in ${bench_pids[@]+"${bench_pids[@]}"}; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  if [ -n "${nginx_pid:-}" ]; then
    kill "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}

bench_work_dir() {
  work=$(mktemp -d "/tmp/$1-XXXXXX")
  nginx_pid=""
  bench_pids=()
  trap bench_cleanup EXIT
  # nginx's workers run as an unprivileged user when started as root: they must read the files.
  chmod 755 "$work"
  mkdir -p "$work/www" "$work/tmp"
  chmod 755 "$work/www"
}

bench_free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

bench_start_nginx() {
  local workers=$1 servers=$2 name=${3:-nginx}
  mkdir -p "$work/tmp/$name"
  cat > "$work/$name.conf" <<CONF
worker_processes $workers;
daemon off;
pid $work/$name.pid;
error_log $work/$name-error.log warn;
events { worker_connections 512; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  default_type application/octet-stream;
  client_body_temp_path $work/tmp/$name/body;
  proxy_temp_path $work/tmp/$name/proxy;
  fastcgi_temp_path $work/tmp/$name/fastcgi;
  uwsgi_temp_path $work/tmp/$name/uwsgi;
  scgi_temp_path $work/tmp/$name/scgi;
  log_format served '\$request_uri \$status \$bytes_sent';
$servers
}
CONF
  # Bounded even if the script is killed: timeout ends nginx after an hour at most.
  timeout 3600 nginx -p "$work" -c "$work/$name.conf" -e "$work/$name-error.log" &
  if [ "$name" = nginx ]; then
    nginx_pid=$!
  else
    bench_pids+=("$!")
  fi
}

bench_wait_for() {
  local _
  for _ in $(seq 100); do
    if curl -sf -o /dev/null -r 0-0 "$1"; then return 0; fi
    sleep 0.1
  done
  echo "nginx did not answer $1 within 10 s; its log:" >&2
  cat "$work/nginx-error.log" >&2 || true
  return 1
}

# bench_make_test_ca: a throwaway CA and a certificate for 127.0.0.1 signed by it in $work
# (ca.pem, server.pem, server.key), and ca-bundle.crt: the system's CAs plus that one, for the
# tools to trust inside a private mount namespace.
bench_make_test_ca() {
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=kestrel bench CA" \
    -keyout "$work/ca.key" -out "$work/ca.pem" 2>/dev/null
  openssl req -newkey rsa:2048 -nodes -subj "/CN=127.0.0.1" -keyout "$work/server.key" \
    -out "$work/server.csr" 2>/dev/null
  printf 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n' > "$work/server.ext"
  openssl x509 -req -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" \
    -CAcreateserial -days 2 -extfile "$work/server.ext" -out "$work/server.pem" 2>/dev/null
  cat /etc/ssl/certs/ca-certificates.crt "$work/ca.pem" > "$work/ca-bundle.crt"
  chmod 644 "$work"/*.pem "$work"/server.key "$work/ca-bundle.crt"
}
