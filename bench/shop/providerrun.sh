#!/usr/bin/env bash
# A slow payment provider must not slow other customers: the shop with --payments against its own
# simulator, 1,000 customers polling open provider orders beside a steady stream of new orders,
# once with the simulator answering at once, once with it taking 5 s per call, and once with it
# never answering. Prints askOrder's latency side by side. Everything listens on 127.0.0.1 and is
# stopped when the run ends, however it ends. See README.md.
#
#   bench/shop/providerrun.sh [BUILD_DIR]
#
# BUILD_DIR holds shop/quillmere-shop and shop/simulator/quillmere-paysim (default: build-bench,
# else build). Settings from the environment: POLLERS (1000), DURATION (seconds per row, 40),
# ORDER_RATE (new orders a second beside the pollers, 2), SHOP_THREADS (the shop's --threads, 2),
# ROWS ("quick slow hang"), ROUNDS (how often the rows run in turn, 1; the goal is judged on each
# row's median).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
pollers=${POLLERS:-1000}
duration=${DURATION:-40}
order_rate=${ORDER_RATE:-2}
shop_threads=${SHOP_THREADS:-2}
rows=${ROWS:-quick slow hang}
rounds=${ROUNDS:-1}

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
    echo "providerrun: no quillmere-shop and quillmere-paysim built; pass the build folder" >&2
    exit 2
fi
for tool in c++ curl; do
    command -v "$tool" >/dev/null || {
        echo "providerrun: $tool is not installed" >&2
        exit 2
    }
done
for row in $rows; do
    case $row in
    quick | slow | hang) ;;
    *)
        echo "providerrun: unknown row $row (quick, slow, hang)" >&2
        exit 2
        ;;
    esac
done

work=$(mktemp -d)
shop_pid=
paysim_pid=
stopped_in=
# stop PID: SIGTERM, then SIGKILL if it has not ended within 15 s; sets stopped_in to the seconds
# it took, or "killed".
stop() {
    local pid=$1 tenths=0
    kill "$pid" 2>/dev/null || true
    while kill -0 "$pid" 2>/dev/null && ((tenths < 150)); do
        sleep 0.1
        tenths=$((tenths + 1))
    done
    if kill -0 "$pid" 2>/dev/null; then
        kill -KILL "$pid" 2>/dev/null || true
        stopped_in=killed
    else
        stopped_in=$(awk -v t="$tenths" 'BEGIN { printf "%.1f", t / 10 }')
    fi
    wait "$pid" 2>/dev/null || true
}
stop_all() {
    if [[ -n $shop_pid ]]; then
        stop "$shop_pid"
        shop_pid=
        shop_stopped_in=$stopped_in
    fi
    if [[ -n $paysim_pid ]]; then
        stop "$paysim_pid"
        paysim_pid=
    fi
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
    stop_all
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# 1,000 pollers, half of them on a new connection for each poll.
ulimit -n "$(ulimit -Hn)"

echo "building shopload" >&2
c++ -std=c++17 -O2 -o "$work/shopload" "$here/shopload.cpp"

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

wait_listening() { # log pid what
    for _ in $(seq 300); do
        grep -q 'listening on ' "$1" 2>/dev/null && return 0
        kill -0 "$2" 2>/dev/null || break
        sleep 0.1
    done
    echo "providerrun: $3 did not start:" >&2
    cat "$1" "${1%.out}.log" >&2 2>/dev/null || true
    return 1
}

# One run of a row: a fresh simulator and shop, the pollers' orders made while the simulator is
# quick, then the simulator set to the row's manner and the measured run. Its files are named
# after the row and the round ("slow-2").
run_row() {
    local row=$1 id=$1-$2
    local shop_port
    shop_port=$(free_port)
    "$paysim_bin" --dir "$work/kit" --host 127.0.0.1 --port 0 --notify-base "http://127.0.0.1:$shop_port" \
        --stop-with-parent yes >"$work/paysim-$id.out" 2>"$work/paysim-$id.log" &
    paysim_pid=$!
    wait_listening "$work/paysim-$id.out" "$paysim_pid" "the simulator"
    local paysim_base
    paysim_base=$(sed -n 's/^paysim listening on //p' "$work/paysim-$id.out")

    # The orders stay open for the whole run.
    "$shop_bin" serve --host 127.0.0.1 --port "$shop_port" --db "$work/shop-$id.db" --threads "$shop_threads" \
        --order-lifetime 3600 --payments "$work/kit/payments.json" >"$work/shop-$id.out" 2>"$work/shop-$id.log" &
    shop_pid=$!
    wait_listening "$work/shop-$id.out" "$shop_pid" "the shop"

    echo "== $id: making $pollers orders (Alipay and WeChat Pay in turn) against the quick simulator" >&2
    tool "$work/shopload" --port "$shop_port" --customers "$pollers" --make-orders "$work/orders-$id.txt" \
        --pay-models 1,2 --ramp 10 --duration 120 >"$work/make-$id.txt" || {
        cat "$work/make-$id.txt" >&2
        echo "providerrun: the orders could not be made" >&2
        return 1
    }

    case $row in
    slow) curl -fsS -o /dev/null -d "" "$paysim_base/control/delay?ms=5000" ;;
    hang) curl -fsS -o /dev/null -d "" "$paysim_base/control/hang?on=1" ;;
    esac

    echo "== $id: $pollers pollers for ${duration} s, $order_rate new orders a second" >&2
    local load_before calls_before
    load_before=$(cut -d' ' -f1 /proc/loadavg)
    calls_before=$(grep -cE '^[A-Z]+ (/gateway\.do|/v3/)' "$work/paysim-$id.log" || true)
    tool "$work/shopload" --port "$shop_port" --poll-ids "$work/orders-$id.txt" --duration "$duration" --ramp 3 \
        --order-rate "$order_rate" --pay-models 1,2 --shop-pid "$shop_pid" >"$work/run-$id.txt" || true
    echo "$load_before-$(cut -d' ' -f1 /proc/loadavg)" >"$work/load-$id.txt"
    # The provider calls the simulator finished answering during the run (it logs each as it ends).
    echo $(($(grep -cE '^[A-Z]+ (/gateway\.do|/v3/)' "$work/paysim-$id.log" || true) - calls_before)) \
        >"$work/calls-$id.txt"
    cat "$work/run-$id.txt" >&2
    stop_all
    echo "$shop_stopped_in" >"$work/stop-$id.txt"
}

# The rows take turns, round after round, so that a busy spell of the machine falls on all of them.
runs=()
for ((round = 1; round <= rounds; round++)); do
    for row in $rows; do
        run_row "$row" "$round"
        runs+=("$row-$round")
    done
done

# From shopload's table: kind sent answered failed p50 p90 p99 max.
column_of() { awk -v kind="$2" -v col="$3" '$1 == kind { print $col }' "$work/run-$1.txt"; }
waiting() { sed -n 's/^orders still waiting at the end: //p' "$work/run-$1.txt"; }
memory() { sed -n 's/^shop resident memory: \([0-9]*\) kB at most.*/\1/p' "$work/run-$1.txt"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "" || b == "" || b <= 0) print "-"; else printf "%.2f", a / b }'; }
median() { sort -n | awk '{ v[NR] = $1 } END { if (NR) printf "%.2f", NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

echo
echo "$pollers pollers every 3 s for ${duration} s on open provider orders, $order_rate new orders a second;" \
    "shop --threads $shop_threads; $(nproc) cores"
# The run, then askOrder: polls sent, answered, failed, p50, p99, p99 against the quick run of the
# same round; then orders: sent, made, failed, still waiting; provider calls answered; the shop's
# largest memory; how long it took to stop; the load average at the start and end of the run.
table_row() { printf '%-8s %6s %8s %6s %6s %6s %9s | %6s %5s %6s %7s | %5s %11s %6s %10s\n' "$@"; }
table_row run polls answered failed "p50 ms" "p99 ms" p99/quick orders made failed waiting calls "shop max kB" \
    "stop s" load
status=0
for id in "${runs[@]}"; do
    p99=$(column_of "$id" poll 7)
    table_row "$id" "$(column_of "$id" poll 2)" "$(column_of "$id" poll 3)" "$(column_of "$id" poll 4)" \
        "$(column_of "$id" poll 5)" "$p99" "$(ratio "$p99" "$(column_of "quick-${id##*-}" poll 7 2>/dev/null)")" \
        "$(column_of "$id" order 2)" "$(column_of "$id" order 3)" "$(column_of "$id" order 4)" "$(waiting "$id")" \
        "$(cat "$work/calls-$id.txt")" "$(memory "$id")" "$(cat "$work/stop-$id.txt")" "$(cat "$work/load-$id.txt")"
    # Figures count only if every poll found its order and was answered.
    if [[ $(column_of "$id" poll 4) != 0 || $(column_of "$id" poll 3) == 0 ]]; then
        echo "$id: NOT every poll was answered with its order" >&2
        status=1
    fi
done
echo "calls: provider calls the simulator answered during the run; stop s: from SIGTERM to the shop's exit" \
    "(killed: still running after 15 s)"

# The goal, on each row's median p99 over the rounds.
medianP99() { # row
    for id in "${runs[@]}"; do
        if [[ $id == "$1"-* ]]; then column_of "$id" poll 7; fi
    done | median
}
quick_median=
if [[ " $rows " == *" quick "* ]]; then quick_median=$(medianP99 quick); fi
for row in $rows; do
    p99=$(medianP99 "$row")
    line="$row: median p99 $p99 ms over $rounds round(s)"
    if [[ $row != quick && -n $quick_median ]]; then
        r=$(ratio "$p99" "$quick_median")
        line+=", $r times quick's: within 2x $(awk -v r="$r" 'BEGIN { print (r != "-" && r <= 2 ? "met" : "NOT met") }')"
    fi
    echo "$line"
done
exit "$status"
