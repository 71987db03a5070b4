# Sourced by the client benchmarks. start_shop BUILD DATA [SHOP ARGS...] starts BUILD's sandbox shop on a
# free loopback port with its database in the folder DATA, sets shop (its pid) and host (host:port), and
# on exit stops the shop and removes DATA.
start_shop() {
    local build="$1" folder="$2"
    shift 2
    "$build/shop/quillmere-shop" serve --host 127.0.0.1 --port 0 --db "$folder/shop.db" "$@" >"$folder/shop.log" 2>&1 &
    shop=$!
    # shellcheck disable=SC2064 # the pid and the folder are fixed now
    trap "kill $shop 2>/dev/null; wait $shop 2>/dev/null; rm -rf '$folder'" EXIT
    for _ in $(seq 1 100); do
        grep -q '^listening on' "$folder/shop.log" && break
        sleep 0.1
    done
    host="$(sed -n 's|^listening on http://||p' "$folder/shop.log" | head -1)"
    [ -n "$host" ] || { cat "$folder/shop.log" >&2; echo "the shop did not start" >&2; return 1; }
}
