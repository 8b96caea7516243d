# Shared by the benchmarks that run the appliance beside nginx (sourced, not run).

# Waits until 127.0.0.1:PORT accepts, at most 30 s.
wait_port() {
  for _ in $(seq 1 600); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "port $1 never opened" >&2
  exit 1
}

# Writes DIR/nginx.conf for one server on 127.0.0.1:8080 with the given location blocks; nginx runs
# one worker on the benchmark CPU (the appliance has one core). Start it with
# `nginx -p DIR -c DIR/nginx.conf`.
write_nginx_conf() {  # DIR LOCATIONS
  mkdir -p "$1/logs" "$1/html"
  cat >"$1/nginx.conf" <<CONF
user $(id -un);
worker_processes 1;
pid $1/nginx.pid;
error_log $1/logs/error.log;
daemon off;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:8080;
$2
  }
}
CONF
}

# Logs in as admin with PASSWORD and prints the session token.
login_token() {  # PASSWORD
  curl -s -D - -o /dev/null -H 'Content-Type: application/json' \
    -d "{\"username\":\"admin\",\"password\":\"$1\"}" http://127.0.0.1/api/login |
    sed -n 's/^Set-Cookie: session_token=\([^;]*\).*/\1/p'
}
