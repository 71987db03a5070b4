#!/usr/bin/env bash
# Verified payment notifications per second on one core: the shop with --payments, pinned to one
# core, takes a signed notification of payment for each of ORDERS orders (Alipay and WeChat Pay in
# turn) as fast as notifyload posts them from the other core, then the same notifications again
# (each order paid already). Before that, if it is built, bench_notifications times the checks
# alone on the same core. Everything listens on 127.0.0.1 and is stopped when the run ends, however
# it ends. See README.md.
#
#   bench/shop/notifyrun.sh [BUILD_DIR]
#
# BUILD_DIR holds shop/quillmere-shop and shop/simulator/quillmere-paysim (default: build-bench,
# else build); notifyload and shopload are taken from its bench/shop/ or compiled here. Settings
# from the environment: ORDERS (2000), CONNECTIONS (notifyload's, 8), SHOP_CORE (0), LOAD_CORE (1),
# SHOP_THREADS (the shop's --threads, 2), MICRO (1: run bench_notifications first if built).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
orders=${ORDERS:-2000}
connections=${CONNECTIONS:-8}
shop_core=${SHOP_CORE:-0}
load_core=${LOAD_CORE:-1}
shop_threads=${SHOP_THREADS:-2}
micro=${MICRO:-1}

build=${1:-}
if [[ -z $build ]]; then
    for candidate in "$repo/build-bench" "$repo/build"; do
        if [[ -x $candidate/shop/quillmere-shop && -x $candidate/shop/simulator/quillmere-paysim ]]; then
            build=$candidate
            break
        fi
    done
fi
shop_bin=${build:+$build/shop/quillmere-shop}
paysim_bin=${build:+$build/shop/simulator/quillmere-paysim}
if [[ -z $build || ! -x $shop_bin || ! -x $paysim_bin ]]; then
    echo "notifyrun: no quillmere-shop and quillmere-paysim built; pass the build folder" >&2
    exit 2
fi
for tool in taskset curl; do
    command -v "$tool" >/dev/null || {
        echo "notifyrun: $tool is not installed" >&2
        exit 2
    }
done

work=$(mktemp -d)
shop_pid=
paysim_pid=
# stop PID: SIGTERM, then SIGKILL if it has not ended within 15 s.
stop() {
    local pid=$1 tenths=0
    kill "$pid" 2>/dev/null || true
    while kill -0 "$pid" 2>/dev/null && ((tenths < 150)); do
        sleep 0.1
        tenths=$((tenths + 1))
    done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
}
tool_pid=
# tool COMMAND...: runs a load tool in the background and waits for it, so that a signal to this
# script ends it too at once; returns its exit status.
tool() {
    "$@" &
    tool_pid=$!
    local status=0
    wait "$tool_pid" || status=$?
    tool_pid=
    return "$status"
}
cleanup() {
    [[ -n $tool_pid ]] && stop "$tool_pid"
    [[ -n $shop_pid ]] && stop "$shop_pid"
    [[ -n $paysim_pid ]] && stop "$paysim_pid"
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The load tools: built by CMake with -DQUILLMERE_BUILD_BENCH=ON, or compiled here.
shopload=$build/bench/shop/shopload
if [[ ! -x $shopload ]]; then
    echo "building shopload" >&2
    c++ -std=c++17 -O2 -o "$work/shopload" "$here/shopload.cpp"
    shopload=$work/shopload
fi
notifyload=$build/bench/shop/notifyload
if [[ ! -x $notifyload ]]; then
    echo "building notifyload" >&2
    c++ -std=c++17 -O2 -I"$here" -o "$work/notifyload" "$here/notifyload.cpp" "$here/notificationsigner.cpp" \
        "$here/postconnection.cpp" -lcrypto -pthread
    notifyload=$work/notifyload
fi

if [[ $micro == 1 && -x $build/bench/shop/bench_notifications ]]; then
    echo "== the checks alone, on core $shop_core"
    tool taskset -c "$shop_core" "$build/bench/shop/bench_notifications"
    echo
fi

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
wait_listening() { # output pid what
    for _ in $(seq 300); do
        grep -q 'listening on ' "$1" 2>/dev/null && return 0
        kill -0 "$2" 2>/dev/null || break
        sleep 0.1
    done
    echo "notifyrun: $3 did not start:" >&2
    cat "${1%.out}.log" >&2 2>/dev/null || true
    return 1
}

shop_port=$(free_port)
# The simulator makes the keys and answers the shop's QR-code calls while the orders are made.
taskset -c "$load_core" "$paysim_bin" --dir "$work/kit" --host 127.0.0.1 --port 0 \
    --notify-base "http://127.0.0.1:$shop_port" --stop-with-parent yes >"$work/paysim.out" 2>"$work/paysim.log" &
paysim_pid=$!
wait_listening "$work/paysim.out" "$paysim_pid" "the simulator"

# A key in stock for every order, so that each payment takes one.
seq -f 'LOAD-KEY-%06g' "$orders" | "$shop_bin" add-keys 1 - --db "$work/shop.db" >/dev/null
taskset -c "$shop_core" "$shop_bin" serve --host 127.0.0.1 --port "$shop_port" --db "$work/shop.db" \
    --threads "$shop_threads" --order-lifetime 3600 --payments "$work/kit/payments.json" \
    >"$work/shop.out" 2>"$work/shop.log" &
shop_pid=$!
wait_listening "$work/shop.out" "$shop_pid" "the shop"

echo "== making $orders orders (Alipay and WeChat Pay in turn)" >&2
tool taskset -c "$load_core" "$shopload" --port "$shop_port" --customers "$orders" --make-orders "$work/orders.txt" \
    --pay-models 1,2 --ramp $((orders / 100 + 1)) --duration 600 >"$work/make.txt" || {
    cat "$work/make.txt" >&2
    echo "notifyrun: the orders could not be made" >&2
    exit 1
}

echo "== notifications to the shop on core $shop_core (--threads $shop_threads), posted from core $load_core;" \
    "load average $(cut -d' ' -f1-3 /proc/loadavg)"
status=0
tool taskset -c "$load_core" "$notifyload" --port "$shop_port" --kit "$work/kit" --orders "$work/orders.txt" \
    --connections "$connections" --repeat yes || status=$?
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"

stop "$shop_pid"
shop_pid=
# What the shop stored: one paid order per notification, each with a key of its own.
"$shop_bin" sales --db "$work/shop.db" >"$work/sales.csv"
awk -F, 'NR > 1 { paid[$3]++; if ($7 ~ /^[0-9]+$/) keys[$7]++ }
    END {
        n = 0; for (k in keys) n++
        printf "stored: %d paid through alipay, %d through wechatpay; %d distinct keys sold\n",
            paid["alipay"], paid["wechatpay"], n
    }' "$work/sales.csv"
stored=$(awk -F, 'NR > 1 && ($3 == "alipay" || $3 == "wechatpay")' "$work/sales.csv" | wc -l)
[[ $stored == "$orders" ]] || {
    echo "notifyrun: $stored payments stored for $orders orders" >&2
    status=1
}
exit "$status"
