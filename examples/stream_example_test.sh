#!/bin/sh
# Runs tarnwick-stream-server and tarnwick-stream-client against each other
# on 127.0.0.1, as a user would, with the server dropping a share of its
# datagrams, and checks what each says: the client got every datagram the
# server did not drop, and decoded each to the server's state.
#
#   stream_example_test.sh SERVER CLIENT WORK_DIR
set -u
server=$1 client=$2 work=$3
rm -rf "$work" && mkdir -p "$work"
states=600 loss=15

"$server" --port=0 --states=$states --loss=$loss --tick-ms=2 \
  >"$work/server.out" 2>"$work/server.err" &
pid=$!
port=
tries=0
while [ -z "$port" ] && [ $tries -lt 100 ]; do
  port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9][0-9]*\)$/\1/p' "$work/server.out")
  [ -n "$port" ] || { sleep 0.1; tries=$((tries + 1)); }
done
if [ -z "$port" ]; then
  kill "$pid" 2>/dev/null
  echo "the server did not start:"; cat "$work/server.err"
  exit 1
fi

"$client" --port="$port" >"$work/client.out" 2>"$work/client.err"
client_status=$?
wait "$pid"
server_status=$?
cat "$work/server.out" "$work/server.err" "$work/client.out" "$work/client.err"
[ $server_status -eq 0 ] || { echo "server exited $server_status"; exit 1; }
[ $client_status -eq 0 ] || { echo "client exited $client_status"; exit 1; }

# The figures of one program against those of the other.
dropped=$(sed -n 's/.*sent [0-9]* states, dropped \([0-9]*\),.*/\1/p' "$work/server.out")
sent=$(sed -n 's/.*sent \([0-9]*\) states,.*/\1/p' "$work/server.out")
received=$(sed -n 's/.*received \([0-9]*\) of \([0-9]*\) states.*/\1/p' "$work/client.out")
told=$(sed -n 's/.*received [0-9]* of \([0-9]*\) states.*/\1/p' "$work/client.out")
decoded=$(sed -n 's/.*decoded \([0-9]*\) (.*/\1/p' "$work/client.out")
refused=$(sed -n 's/.* \([0-9]*\) refused.*/\1/p' "$work/client.out")
fail() { echo "$*"; exit 1; }
[ "$sent" = "$states" ] || fail "the server sent $sent states, not $states"
[ "$told" = "$states" ] || fail "the client was told of $told states"
[ "$received" -eq $((sent - dropped)) ] ||
  fail "the client received $received datagrams of the $((sent - dropped)) not dropped"
[ $((decoded + refused)) -eq "$received" ] || fail "decoded + refused != received"
# With 15 % lost, about 15 % of the states: far from none, far from all.
[ "$dropped" -gt $((states / 20)) ] && [ "$dropped" -lt $((states / 4)) ] ||
  fail "dropped $dropped of $states"
[ "$decoded" -gt $((received * 9 / 10)) ] || fail "decoded only $decoded of $received"
grep -q 'every state decoded equal to the server' "$work/client.out" ||
  fail "the client did not check its states"
echo "stream example: $received of $sent datagrams arrived, $decoded decoded, all equal"
