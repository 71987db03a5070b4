#!/usr/bin/env bash
# N simulated paying customers against the sandbox shop (shopload.cpp), then the same customers
# polling nginx for a static file of the size of an askOrder answer, for comparison. Everything
# listens on 127.0.0.1 and is stopped when the run ends, however it ends. See README.md.
#
#   bench/shop/customers.sh [path/to/quillmere-shop]
#
# Settings from the environment: CUSTOMERS (10000), DURATION (seconds, 60), RAMP (seconds over
# which customers arrive, 10), PAY_SHARE (0.5), SHOP_THREADS (the shop's --threads, 2), NGINX
# (1: also run against nginx, the default; 0: the shop only).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
customers=${CUSTOMERS:-10000}
duration=${DURATION:-60}
ramp=${RAMP:-10}
pay_share=${PAY_SHARE:-0.5}
shop_threads=${SHOP_THREADS:-2}
with_nginx=${NGINX:-1}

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
    echo "customers: no quillmere-shop built; pass its path" >&2
    exit 2
fi
for tool in c++ curl; do
    command -v "$tool" >/dev/null || {
        echo "customers: $tool is not installed" >&2
        exit 2
    }
done
if [[ $with_nginx == 1 ]] && ! command -v nginx >/dev/null; then
    echo "customers: nginx is not installed (NGINX=0 runs the shop only)" >&2
    exit 2
fi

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

# Both sides hold thousands of sockets.
ulimit -n "$(ulimit -Hn)"

echo "building shopload" >&2
c++ -std=c++17 -O2 -o "$work/shopload" "$here/shopload.cpp"

# A key for every customer, so that payments sell keys rather than "sold out".
seq -f 'LOAD-KEY-%06g' "$customers" | "$shop_bin" add-keys 1 - --db "$work/shop.db" >/dev/null
"$shop_bin" serve --host 127.0.0.1 --port 0 --db "$work/shop.db" --threads "$shop_threads" \
    >"$work/shop.out" 2>"$work/shop.log" &
shop_pid=$!
for _ in $(seq 100); do
    grep -q '^listening on ' "$work/shop.out" 2>/dev/null && break
    sleep 0.1
done
shop_base=$(sed -n 's/^listening on //p' "$work/shop.out")
if [[ -z $shop_base ]]; then
    echo "customers: the shop did not start:" >&2
    cat "$work/shop.log" >&2
    exit 1
fi
shop_port=${shop_base##*:}

echo "== the shop: $customers customers" >&2
status=0
"$work/shopload" --port "$shop_port" --customers "$customers" --duration "$duration" --ramp "$ramp" \
    --pay-share "$pay_share" --shop-pid "$shop_pid" || status=$?
paid=$(grep -c ' paid: ' "$work/shop.log" || true)
echo "payments in the shop's log: $paid"

[[ $with_nginx == 1 ]] || exit "$status"

# nginx serves a file of the size of one askOrder answer, to as many connections.
order=$(curl -fsS --interface 127.2.0.1 \
    "$shop_base/public/order.json?phone=13812345678&versionId=1&useCoupon=false&useCoupon2=false&payModel=1")
order_id=$(sed -n 's/^{"id":"\([0-9a-f]*\)".*/\1/p' <<<"$order")
chmod 755 "$work"
mkdir -m 755 "$work/www"
curl -fsS -o "$work/www/ask.json" "$shop_base/public/askOrder.json?id=$order_id"
chmod 644 "$work/www/ask.json"
kill "$shop_pid" && wait "$shop_pid" 2>/dev/null || true
shop_pid=

nginx_port=
for _ in $(seq 50); do
    port=$((20000 + RANDOM % 20000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
        nginx_port=$port
        break
    fi
done
cat >"$work/nginx.conf" <<EOF
daemon off;
worker_processes 1;
worker_rlimit_nofile $(ulimit -Hn);
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections $((customers * 2 + 1024)); }
http {
    access_log off;
    client_body_temp_path $work/nginx-body;
    proxy_temp_path $work/nginx-proxy;
    fastcgi_temp_path $work/nginx-fastcgi;
    uwsgi_temp_path $work/nginx-uwsgi;
    scgi_temp_path $work/nginx-scgi;
    server {
        listen 127.0.0.1:$nginx_port backlog=4096;
        location / { root $work/www; default_type application/json; }
    }
}
EOF
nginx -c "$work/nginx.conf" -p "$work" -e "$work/nginx-error.log" 2>>"$work/nginx-error.log" &
nginx_pid=$!
for _ in $(seq 100); do
    curl -fsS -o /dev/null "http://127.0.0.1:$nginx_port/ask.json" 2>/dev/null && break
    sleep 0.1
done

nginx_worker=$(pgrep -P "$nginx_pid" | head -1)
echo >&2
echo "== nginx (one worker): the same customers polling a file of $(stat -c %s "$work/www/ask.json") bytes" >&2
"$work/shopload" --port "$nginx_port" --customers "$customers" --duration "$duration" --ramp "$ramp" \
    --poll-path /ask.json --shop-pid "${nginx_worker:-$nginx_pid}" | sed 's/^shop resident memory/nginx worker resident memory/' || true
exit "$status"
