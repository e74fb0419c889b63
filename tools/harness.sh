#!/usr/bin/env bash
# The test harness's Wine prefix and X display.
#   harness.sh start DIR   make the prefix under DIR once, start Xvfb on a free
#                          display and a persistent wineserver; DIR/display holds the number
#   harness.sh stop DIR    stop the wineserver and the Xvfb that `start` started (nothing else)
#   harness.sh prefix DIR  only make the prefix (for runs on the user's own display)
set -euo pipefail
cmd="${1:?start|stop}"; dir="${2:?harness dir}"
mkdir -p "$dir"
dir="$(cd "$dir" && pwd)"  # Wine needs an absolute prefix path
export WINEPREFIX="$dir/prefix" WINEARCH=win32 WINEDEBUG=-all
say() { printf 'harness: %s\n' "$*"; }

xvfb_alive() { [ -f "$dir/xvfb.pid" ] && kill -0 "$(cat "$dir/xvfb.pid")" 2>/dev/null; }

make_prefix() {
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    say "creating the Wine prefix $WINEPREFIX"
    # No Mono/Gecko installers: the runtime needs neither.
    WINEDLLOVERRIDES="mscoree,mshtml=" wineboot -i >"$dir/wineboot.log" 2>&1
    # A faulting program must exit, not wait in winedbg.
    wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f >>"$dir/wineboot.log" 2>&1
    wineserver -w
  fi
}

case "$cmd" in
prefix)
  exec 9>"$dir/lock"; flock 9
  make_prefix
  # The machine's own sound devices.
  printf '</usr/share/alsa/alsa.conf>\n' >"$dir/alsa.conf"
  ;;
start)
  exec 9>"$dir/lock"; flock 9
  make_prefix
  # A null ALSA device, so audio output has an endpoint and ALSA stays quiet.
  printf '</usr/share/alsa/alsa.conf>\npcm.!default { type null }\nctl.!default { type hw card 0 }\n' >"$dir/alsa.conf"
  if ! xvfb_alive; then
    for n in $(seq 90 250); do
      [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ] && continue
      Xvfb ":$n" -screen 0 1920x1080x24 -nolisten tcp </dev/null >"$dir/xvfb.log" 2>&1 9>&- &
      pid=$!
      for _ in $(seq 50); do
        [ -e "/tmp/.X11-unix/X$n" ] && break
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
      done
      if kill -0 "$pid" 2>/dev/null && [ -e "/tmp/.X11-unix/X$n" ]; then
        echo "$pid" >"$dir/xvfb.pid"; echo "$n" >"$dir/display"
        say "Xvfb on :$n (pid $pid)"
        break
      fi
    done
    xvfb_alive || { say "no free X display"; exit 1; }
  fi
  # Keep one wineserver for the whole run: each process then starts in ~80 ms.
  # Nonzero when a server already runs for this prefix: that one is kept.
  DISPLAY=":$(cat "$dir/display")" wineserver -p </dev/null >/dev/null 2>&1 9>&- || true
  # Start Wine's background services now, with harmless descriptors: started by a
  # test's first program they would inherit its output pipes and hold them open.
  DISPLAY=":$(cat "$dir/display")" wine cmd /c exit </dev/null >>"$dir/wineboot.log" 2>&1 9>&-
  ;;
stop)
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
  if xvfb_alive; then kill "$(cat "$dir/xvfb.pid")"; say "Xvfb stopped"; fi
  rm -f "$dir/xvfb.pid" "$dir/display"
  ;;
*) echo "usage: harness.sh start|stop|prefix DIR" >&2; exit 2 ;;
esac
