#!/usr/bin/env bash
# Load run of the sandbox shop with wrk, beside nginx serving a static file of the same size
# as the askOrder answer (the ceiling for this machine). Everything listens on 127.0.0.1 and
# is stopped again when the run ends, however it ends. See README.md.
#
#   bench/shop/loadrun.sh [path/to/quillmere-shop]
#
# Settings from the environment: DURATION (wrk -d, default 10s), CONNECTIONS (wrk -c, 32),
# THREADS (wrk -t, 2), SHOP_THREADS (the shop's --threads, 2).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
duration=${DURATION:-10s}
connections=${CONNECTIONS:-32}
threads=${THREADS:-2}
shop_threads=${SHOP_THREADS:-2}

shop_bin=${1:-}
if [[ -z $shop_bin ]]; then
    for candidate in "$repo/build/shop/quillmere-shop" "$repo/build-shop/shop/quillmere-shop"; do
        if [[ -x $candidate ]]; then
            shop_bin=$candidate
            break
        fi
    done
fi
if [[ -z $shop_bin || ! -x $shop_bin ]]; then
    echo "loadrun: no quillmere-shop built; pass its path" >&2
    exit 2
fi
for tool in wrk nginx curl; do
    command -v "$tool" >/dev/null || {
        echo "loadrun: $tool is not installed" >&2
        exit 2
    }
done
nginx_bin=$(command -v nginx)

work=$(mktemp -d)
shop_pid=
nginx_pid=
cleanup() {
    [[ -n $shop_pid ]] && kill "$shop_pid" 2>/dev/null && wait "$shop_pid" 2>/dev/null
    [[ -n $nginx_pid ]] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# A loopback port nobody listens on (a small race with other programs is acceptable here).
free_port() {
    local port
    while :; do
        port=$((20000 + RANDOM % 20000))
        if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
            echo "$port"
            return
        fi
    done
}

# The shop, on a free port, with the demo catalogue and a database of its own; wrk sends
# everything from one address, so the limits per address are lifted.
"$shop_bin" serve --host 127.0.0.1 --port 0 --db "$work/shop.db" --threads "$shop_threads" --rate-limits off \
    >"$work/shop.out" 2>"$work/shop.log" &
shop_pid=$!
for _ in $(seq 100); do
    grep -q '^listening on ' "$work/shop.out" 2>/dev/null && break
    sleep 0.1
done
shop_base=$(sed -n 's/^listening on //p' "$work/shop.out")
if [[ -z $shop_base ]]; then
    echo "loadrun: the shop did not start:" >&2
    cat "$work/shop.log" >&2
    exit 1
fi

# One open order to poll, as a paying client does.
order=$(curl -fsS "$shop_base/public/order.json?phone=13812345678&versionId=1&useCoupon=false&useCoupon2=false&payModel=1")
order_id=$(sed -n 's/^{"id":"\([0-9a-f]*\)".*/\1/p' <<<"$order")
ask_url="$shop_base/public/askOrder.json?id=$order_id"
curl -fsS -o "$work/ask.json" "$ask_url"
answer_bytes=$(stat -c %s "$work/ask.json")

# nginx serves a file of exactly that size; access logging off, as the shop logs no requests.
chmod 755 "$work"
mkdir -m 755 "$work/www"
cp "$work/ask.json" "$work/www/ask.json"
chmod 644 "$work/www/ask.json"
nginx_port=$(free_port)
cat >"$work/nginx.conf" <<EOF
daemon off;
worker_processes auto;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 1024; }
http {
    access_log off;
    client_body_temp_path $work/nginx-body;
    proxy_temp_path $work/nginx-proxy;
    fastcgi_temp_path $work/nginx-fastcgi;
    uwsgi_temp_path $work/nginx-uwsgi;
    scgi_temp_path $work/nginx-scgi;
    server {
        listen 127.0.0.1:$nginx_port;
        location / { root $work/www; default_type application/json; }
    }
}
EOF
"$nginx_bin" -c "$work/nginx.conf" -p "$work" -e "$work/nginx-error.log" 2>>"$work/nginx-error.log" &
nginx_pid=$!
nginx_url="http://127.0.0.1:$nginx_port/ask.json"
for _ in $(seq 100); do
    curl -fsS -o /dev/null "$nginx_url" 2>/dev/null && break
    sleep 0.1
done
curl -fsS -o /dev/null "$nginx_url" || {
    echo "loadrun: nginx did not start:" >&2
    cat "$work/nginx-error.log" >&2
    exit 1
}

# order.json creates an order per request, for a thousand phones in turn per wrk thread.
cat >"$work/orders.lua" <<'EOF'
local thread_count = 0
function setup(thread)
    thread_count = thread_count + 1
    thread:set("base", thread_count * 1000)
end
local n = 0
function request()
    n = (n + 1) % 1000
    local phone = string.format("139%08d", base + n)
    return wrk.format("GET", "/public/order.json?phone=" .. phone
        .. "&versionId=1&useCoupon=false&useCoupon2=false&payModel=1")
end
EOF

run() { # name, extra wrk arguments..., url
    local name=$1
    shift
    echo "== $name" >&2
    wrk -t"$threads" -c"$connections" -d"$duration" --latency "$@" | tee "$work/$name.txt" >&2
}
run nginx "$nginx_url"
run askOrder "$ask_url"
run order "-s" "$work/orders.lua" "$shop_base/"

rate() { sed -n 's/^Requests\/sec: *\([0-9.]*\).*/\1/p' "$work/$1.txt"; }
p99() { # in milliseconds
    awk '$1 == "99%" {
        v = $2; unit = v; sub(/^[0-9.]+/, "", unit); sub(/[a-z]+$/, "", v)
        if (unit == "us") v /= 1000; else if (unit == "s") v *= 1000
        printf "%.2f", v }' "$work/$1.txt"
}
errors() { grep -E 'Non-2xx|Socket errors' "$work/$1.txt" || true; }

echo
echo "wrk -t$threads -c$connections -d$duration on $(nproc) cores; answer size $answer_bytes bytes"
printf '%-28s %12s %10s %14s %12s\n' target "requests/s" "p99 ms" "rate/nginx" "p99/nginx"
for name in nginx askOrder order; do
    printf '%-28s %12s %10s %14s %12s\n' "$name" "$(rate "$name")" "$(p99 "$name")" \
        "$(awk -v a="$(rate "$name")" -v b="$(rate nginx)" 'BEGIN { printf "%.2f", a / b }')" \
        "$(awk -v a="$(p99 "$name")" -v b="$(p99 nginx)" 'BEGIN { printf "%.1f", a / b }')"
    errors "$name"
done
awk -v a="$(rate askOrder)" -v b="$(rate nginx)" -v pa="$(p99 askOrder)" -v pb="$(p99 nginx)" 'BEGIN {
    met = a * 2 >= b && pa <= pb * 2
    printf "askOrder at half of nginx'"'"'s rate or more, with a p99 at most twice nginx'"'"'s: %s\n", met ? "met" : "NOT met" }'
