#!/usr/bin/env bash
# Starts the services the tests use, private to this run, and prints the environment that reaches
# them as shell assignments. `stop DIR` ends every process it started, by pid.
#   start DIR   PulseAudio with null sinks test_out_a and test_out_b, a JACK dummy server, Xvfb with a
#               D-Bus session; everything under DIR.
set -uo pipefail

cmd=${1:?start or stop}
dir=${2:?state folder}

stop_all() {
  [ -f "$dir/pids" ] || return 0
  tac "$dir/pids" | while read -r pid; do
    kill "$pid" 2>/dev/null
  done
  sleep 0.3
  tac "$dir/pids" | while read -r pid; do
    kill -9 "$pid" 2>/dev/null
  done
  rm -f "$dir/pids"
}

if [ "$cmd" = stop ]; then
  stop_all
  exit 0
fi

mkdir -p "$dir"
chmod 700 "$dir"
: >"$dir/pids"
env_file="$dir/env"
: >"$env_file"

# Tries a command until it succeeds, for up to $1 seconds. The limits only end a service that
# hangs: a loaded machine may take minutes to bring one up.
wait_for() {
  local end=$((SECONDS + $1))
  shift
  until "$@" >/dev/null 2>&1; do
    [ "$SECONDS" -lt "$end" ] || return 1
    sleep 0.1
  done
}

# PulseAudio, hermetic: its own runtime folder, no user configuration, two null sinks.
export XDG_RUNTIME_DIR="$dir/runtime"
mkdir -p "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
export PULSE_RUNTIME_PATH="$XDG_RUNTIME_DIR/pulse"
export PULSE_STATE_PATH="$dir/pulse-state"
export PULSE_CONFIG_PATH="$dir/pulse-config"
export PULSE_SERVER="unix:$PULSE_RUNTIME_PATH/native"
mkdir -p "$PULSE_STATE_PATH" "$PULSE_CONFIG_PATH"
# Clients never start a server of their own, and move audio over the socket rather than shared
# memory: a test that kills a server must not leave another test's client reading a dead mapping.
export PULSE_CLIENTCONFIG="$dir/pulse-client.conf"
printf 'autospawn = no\nenable-shm = no\n' >"$PULSE_CLIENTCONFIG"
pulseaudio --daemonize=no --exit-idle-time=-1 -n --use-pid-file=no --system=false \
  --load=module-native-protocol-unix \
  --load="module-null-sink sink_name=test_out_a rate=48000 sink_properties=device.description=Test_Output_A" \
  --load="module-null-sink sink_name=test_out_b rate=48000 sink_properties=device.description=Test_Output_B" \
  >"$dir/pulseaudio.log" 2>&1 &
echo $! >>"$dir/pids"
if wait_for 300 pactl info; then
  for sink in test_out_a test_out_b; do
    parec -d "$sink.monitor" --raw --latency-msec=10 >/dev/null 2>&1 &
    echo $! >>"$dir/pids"
    pactl suspend-sink "$sink" 1
    pactl suspend-sink "$sink" 0
  done
  pactl set-default-sink test_out_a
else
  echo "[services] PulseAudio did not start; see $dir/pulseaudio.log" >&2
fi
{
  echo "export XDG_RUNTIME_DIR='$XDG_RUNTIME_DIR'"
  echo "export PULSE_RUNTIME_PATH='$PULSE_RUNTIME_PATH'"
  echo "export PULSE_STATE_PATH='$PULSE_STATE_PATH'"
  echo "export PULSE_CONFIG_PATH='$PULSE_CONFIG_PATH'"
  echo "export PULSE_SERVER='$PULSE_SERVER'"
  echo "export PULSE_CLIENTCONFIG='$PULSE_CLIENTCONFIG'"
} >>"$env_file"

# JACK dummy server under a private name.
export JACK_DEFAULT_SERVER="harmalux-test-$$"
export JACK_NO_AUDIO_RESERVATION=1
jackd -n "$JACK_DEFAULT_SERVER" -d dummy -r 48000 -p 256 >"$dir/jackd.log" 2>&1 &
echo $! >>"$dir/pids"
# A client that asks while the server is still coming up can hang: each try gets 30 s.
wait_for 300 timeout 30 jack_lsp || echo "[services] JACK did not start; see $dir/jackd.log" >&2
{
  echo "export JACK_DEFAULT_SERVER='$JACK_DEFAULT_SERVER'"
  echo "export JACK_NO_AUDIO_RESERVATION=1"
} >>"$env_file"

# X display and a D-Bus session bus for GUI tests. A display number is free when no server of this
# machine holds it: neither its files in /tmp nor its abstract socket, which clients try first and
# which every run on the machine shares. The server writes its number to the file given by
# -displayfd only once it serves clients (its socket exists well before), and a server that lost
# the number to another run starting at the same moment ends: the next number is tried.
display_taken() {
  [ -e "/tmp/.X11-unix/X$1" ] || [ -e "/tmp/.X$1-lock" ] || grep -q "@/tmp/.X11-unix/X$1\$" /proc/net/unix
}
xvfb_settled() { [ -s "$dir/xvfb.ready" ] || ! kill -0 "$xvfb_pid" 2>/dev/null; }
display_number=$((90 + RANDOM % 400))
xvfb_pid=
for ((try = 0; try < 20; try++)); do
  while display_taken "$display_number"; do display_number=$((display_number + 1)); done
  : >"$dir/xvfb.ready"
  Xvfb ":$display_number" -screen 0 1280x1024x24 -nolisten tcp -displayfd 3 3>"$dir/xvfb.ready" >"$dir/xvfb.log" 2>&1 &
  xvfb_pid=$!
  wait_for 300 xvfb_settled
  [ -s "$dir/xvfb.ready" ] && break
  kill "$xvfb_pid" 2>/dev/null
  wait "$xvfb_pid" 2>/dev/null
  xvfb_pid=
  display_number=$((display_number + 1))
done
if [ -n "$xvfb_pid" ]; then
  echo "$xvfb_pid" >>"$dir/pids"
else
  echo "[services] Xvfb did not start; see $dir/xvfb.log" >&2
fi
export DISPLAY=":$display_number"
# And a client's connection is answered: each try gets 30 s.
wait_for 300 timeout 30 xdpyinfo || echo "[services] the display $DISPLAY does not answer" >&2
dbus-daemon --session --fork --print-address=1 --print-pid=1 --nopidfile >"$dir/dbus.out" 2>"$dir/dbus.log"
if [ -s "$dir/dbus.out" ]; then
  bus_address=$(sed -n 1p "$dir/dbus.out")
  sed -n 2p "$dir/dbus.out" >>"$dir/pids"
  echo "export DBUS_SESSION_BUS_ADDRESS='$bus_address'" >>"$env_file"
fi
echo "export DISPLAY='$DISPLAY'" >>"$env_file"
exit 0
