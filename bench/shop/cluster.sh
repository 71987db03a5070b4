#!/usr/bin/env bash
# The same simulated paying customers (shopload.cpp) against two shops, one after the other: the
# single shop on SQLite, and PROCESSES shop processes behind nginx sharing one PostgreSQL database (a
# throwaway server in a temporary folder). Prints a table side by side: poll p99, payments the
# customers saw, every poll answered, and the memory of each shop process and of the database.
# Everything listens on 127.0.0.1 and is stopped when the run ends, however it ends. See README.md.
#
#   bench/shop/cluster.sh [path/to/quillmere-shop]     (a Release build)
#
# Settings from the environment: CUSTOMERS (10000), DURATION (seconds, 60), RAMP (10), PAY_SHARE
# (0.5), SHOP_THREADS (each shop's --threads, 2), PROCESSES (3), PG_SETTINGS (more -c options for
# the PostgreSQL server).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
customers=${CUSTOMERS:-10000}
duration=${DURATION:-60}
ramp=${RAMP:-10}
pay_share=${PAY_SHARE:-0.5}
shop_threads=${SHOP_THREADS:-2}
processes=${PROCESSES:-3}
pg_settings=${PG_SETTINGS:-} # more server settings, e.g. "-c synchronous_commit=off"
pg_bin=/usr/lib/postgresql/15/bin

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
    echo "cluster: no quillmere-shop built; pass its path" >&2
    exit 2
fi
for tool in c++ curl nginx "$pg_bin/initdb"; do
    command -v "$tool" >/dev/null || {
        echo "cluster: $tool is not installed" >&2
        exit 2
    }
done

work=$(mktemp -d /tmp/qm-cluster.XXXXXX)
pids=()
pg_started=0
as_db_user=()
[[ $(id -u) -eq 0 ]] && as_db_user=(runuser -u nobody --)
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null; done
    [[ $pg_started == 1 ]] && "${as_db_user[@]}" "$pg_bin/pg_ctl" -D "$work/pg/data" -m fast -w stop >/dev/null 2>&1
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

ulimit -n "$(ulimit -Hn)"

echo "building shopload" >&2
c++ -std=c++17 -O2 -o "$work/shopload" "$here/shopload.cpp"

# Peak resident memory of a process, in kB; proportional for the database's processes, which share
# their buffers.
peak_kb() { awk '/^VmHWM:/ { print $2 }' "/proc/$1/status" 2>/dev/null || echo 0; }
pss_kb() { awk '/^Pss:/ { print $2 }' "/proc/$1/smaps_rollup" 2>/dev/null || echo 0; }

wait_listening() { # file
    for _ in $(seq 100); do
        grep -q '^listening on ' "$1" 2>/dev/null && break
        sleep 0.1
    done
    sed -n 's/^listening on http:\/\/127.0.0.1://p' "$1"
}

free_port() {
    for _ in $(seq 50); do
        # Below the kernel's ephemeral ports (32768 on), which thousands of customers take meanwhile.
        local port=$((20000 + RANDOM % 12000))
        if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
            echo "$port"
            return
        fi
    done
}

run_load() { # port pid-for-memory output
    "$work/shopload" --port "$1" --customers "$customers" --duration "$duration" --ramp "$ramp" \
        --pay-share "$pay_share" --shop-pid "$2" >"$3" || true
    cat "$3" >&2
}

poll_p99() { awk '$1 == "poll" { print $7 }' "$1"; }
paid_seen() { sed -n 's/^customers who saw their payment: //p' "$1"; }
all_answered() { sed -n 's/^every poll answered: //p' "$1"; }

# --- the single shop on SQLite ---
seq -f 'LOAD-KEY-%06g' "$customers" | "$shop_bin" add-keys 1 - --db "$work/shop.db" >/dev/null
"$shop_bin" serve --host 127.0.0.1 --port 0 --db "$work/shop.db" --threads "$shop_threads" \
    >"$work/sqlite.out" 2>"$work/sqlite.log" &
sqlite_pid=$!
pids+=("$sqlite_pid")
sqlite_port=$(wait_listening "$work/sqlite.out")
[[ -n $sqlite_port ]] || { cat "$work/sqlite.log" >&2; exit 1; }
echo "== one shop on SQLite: $customers customers" >&2
run_load "$sqlite_port" "$sqlite_pid" "$work/sqlite.result"
sqlite_memory=$(peak_kb "$sqlite_pid")
kill "$sqlite_pid" && wait "$sqlite_pid" 2>/dev/null || true

# --- PROCESSES shops on PostgreSQL behind nginx ---
mkdir -p "$work/pg"
chmod 755 "$work"
[[ ${#as_db_user[@]} -gt 0 ]] && chown nobody "$work/pg"
pg_port=$(free_port)
"${as_db_user[@]}" "$pg_bin/initdb" -D "$work/pg/data" -U postgres -A trust -E UTF8 --locale=C \
    --no-instructions >"$work/initdb.log" 2>&1 || { cat "$work/initdb.log" >&2; exit 1; }
# As a merchant would run it: durable commits; room for every shop's connections.
"${as_db_user[@]}" "$pg_bin/pg_ctl" -D "$work/pg/data" -l "$work/pg/server.log" -w \
    -o "-k $work/pg -h 127.0.0.1 -p $pg_port -c max_connections=300 -c shared_buffers=128MB $pg_settings" \
    start >/dev/null
pg_started=1
"${as_db_user[@]}" "$pg_bin/psql" -h "$work/pg" -p "$pg_port" -U postgres -qc "CREATE DATABASE quillmere" >/dev/null
uri="postgresql://postgres@127.0.0.1:$pg_port/quillmere"

seq -f 'LOAD-KEY-%06g' "$customers" | "$shop_bin" add-keys 1 - --db "$uri" >/dev/null
shop_pids=()
upstream=""
nginx_port=$(free_port)
for i in $(seq "$processes"); do
    # Behind nginx every customer comes from nginx's address: limits per address are nginx's job.
    # The shops answer to the name the customers use, nginx's.
    "$shop_bin" serve --host 127.0.0.1 --port 0 --db "$uri" --threads "$shop_threads" --rate-limits off \
        --connections-per-address 100000 --public-base "http://127.0.0.1:$nginx_port" \
        >"$work/shop$i.out" 2>"$work/shop$i.log" &
    shop_pids+=($!)
    pids+=($!)
done
for i in $(seq "$processes"); do
    port=$(wait_listening "$work/shop$i.out")
    [[ -n $port ]] || { cat "$work/shop$i.log" >&2; exit 1; }
    upstream+="        server 127.0.0.1:$port;"$'\n'
done

cat >"$work/nginx.conf" <<EOF
daemon off;
worker_processes 1;
worker_rlimit_nofile $(ulimit -Hn);
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections $((customers * 3 + 1024)); }
http {
    access_log off;
    client_body_temp_path $work/nginx-body;
    proxy_temp_path $work/nginx-proxy;
    fastcgi_temp_path $work/nginx-fastcgi;
    uwsgi_temp_path $work/nginx-uwsgi;
    scgi_temp_path $work/nginx-scgi;
    upstream shops {
$upstream        keepalive 256;
    }
    server {
        listen 127.0.0.1:$nginx_port backlog=4096;
        location / {
            proxy_pass http://shops;
            proxy_http_version 1.1;
            proxy_set_header Connection "";
            proxy_set_header Host \$http_host;
            proxy_next_upstream error timeout http_503;
        }
    }
}
EOF
nginx -c "$work/nginx.conf" -p "$work" -e "$work/nginx-error.log" 2>>"$work/nginx-error.log" &
nginx_pid=$!
pids+=("$nginx_pid")
for _ in $(seq 100); do
    curl -fsS -o /dev/null "http://127.0.0.1:$nginx_port/public/config?key=exe_config" 2>/dev/null && break
    sleep 0.1
done
curl -fsS -o /dev/null "http://127.0.0.1:$nginx_port/public/config?key=exe_config" ||
    { echo "cluster: nginx does not pass requests to the shops:" >&2; cat "$work/nginx-error.log" >&2; exit 1; }

echo >&2
echo "== $processes shops on PostgreSQL behind nginx: $customers customers" >&2
run_load "$nginx_port" "${shop_pids[0]}" "$work/cluster.result"
shop_memory=""
for pid in "${shop_pids[@]}"; do shop_memory+="$(peak_kb "$pid") "; done
postmaster=$(head -1 "$work/pg/data/postmaster.pid")
db_pss=$(pss_kb "$postmaster")
for child in $(pgrep -P "$postmaster" || true); do db_pss=$((db_pss + $(pss_kb "$child"))); done
nginx_worker=$(pgrep -P "$nginx_pid" | head -1 || true)
nginx_memory=$(peak_kb "${nginx_worker:-$nginx_pid}")
paid_rows=$("${as_db_user[@]}" "$pg_bin/psql" -h "$work/pg" -p "$pg_port" -U postgres -d quillmere -tAc \
    "SELECT count(*) FROM orders WHERE paid_at IS NOT NULL")
doubled=$("${as_db_user[@]}" "$pg_bin/psql" -h "$work/pg" -p "$pg_port" -U postgres -d quillmere -tAc \
    "SELECT count(*) FROM (SELECT card_key_id FROM orders WHERE card_key_id > 0 GROUP BY 1 HAVING count(*) > 1) d")

echo
printf '%-32s %-22s %-22s\n' "" "SQLite, 1 process" "PostgreSQL, $processes + nginx"
printf '%-32s %-22s %-22s\n' "poll p99 (ms)" "$(poll_p99 "$work/sqlite.result")" "$(poll_p99 "$work/cluster.result")"
printf '%-32s %-22s %-22s\n' "customers who saw their payment" "$(paid_seen "$work/sqlite.result")" \
    "$(paid_seen "$work/cluster.result")"
printf '%-32s %-22s %-22s\n' "every poll answered" "$(all_answered "$work/sqlite.result")" \
    "$(all_answered "$work/cluster.result")"
printf '%-32s %-22s %-22s\n' "shop peak memory (kB)" "$sqlite_memory" "$shop_memory"
printf '%-32s %-22s %-22s\n' "database memory (kB, PSS)" "(in the shop)" "$db_pss"
printf '%-32s %-22s %-22s\n' "nginx worker peak memory (kB)" "-" "$nginx_memory"
printf '%-32s %-22s %-22s\n' "paid orders in PostgreSQL" "" "$paid_rows (keys sold twice: $doubled)"
