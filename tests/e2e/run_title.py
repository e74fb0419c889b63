#!/usr/bin/env python3
"""Runs windlemarsh.exe on one test title in a fresh folder and checks the result.

Expectations come from the title's source (comment lines `expect-exit: N`,
`expect-log: REGEX`, `expect-nolog: REGEX`, `expect-game-unchanged: 1`,
`args: ...`) and from the command line (same names as options). Every
expect-log regex must match some line of windlemarsh.log; no expect-nolog
regex may match any; with expect-game-unchanged the game folder's tree (names,
modes, sizes, write times and contents) must be the same after the run.

A run can also be cut short and followed by a second one over the same save
folder: --kill-on REGEX kills the runtime (the process group of the process
this script started, and nothing else) once a log line matches; --rerun XBE
then runs the runtime again with XBE as the title, checked against
--rerun-expect-from; --at-least RX1 RX2 compares the numbers the two regexes
capture in the last matching lines of the first and the second run's logs.

With --expect-every MS TOL RX, at least two log lines must match RX, and
consecutive ones must lie MS milliseconds apart within TOL by the tick count
of their prefix.

With --check-with CMD..., CMD runs in the run folder after a run that passed
its other checks, and must exit 0.

A title whose entry point returns leaves the runtime's window open, as it
would be for a user: with --closer, once a log line matches --close-on
("XBE entry point returned" by default; every one when repeated) the closer
program posts WM_CLOSE
to the window, and the runtime ends as a closed window does.

With --expect-shot PPM, the last screenshot the run wrote (shots/) is reduced
by averaging blocks to the size of the given binary PPM picture and must
match it within --shot-tolerance per channel and block; --write-shot PPM
writes that reduction instead (to make the expected picture).

With --expect-trace, the render_trace.txt that a runtime with the recording
renderer writes into the run folder must equal the given file line for line.
"""
import argparse
import glob
import hashlib
import os
import re
import shlex
import shutil
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import time


def winpath(p):
    return "Z:" + os.path.abspath(p).replace("/", "\\")


def expectations(src):
    out = {"exit": 0, "log": [], "nolog": [], "args": [], "stderr": [], "game_unchanged": False}
    if not src:
        return out
    for line in open(src, encoding="utf-8"):
        m = re.search(r"\b(expect-exit|expect-log|expect-nolog|expect-stderr|expect-game-unchanged|args):\s?(.*?)"
                      r"\s*(\*/)?$", line)
        if not m:
            continue
        key, val = m.group(1), m.group(2)
        if key == "expect-exit":
            out["exit"] = int(val)
        elif key == "expect-game-unchanged":
            out["game_unchanged"] = val not in ("", "0")
        elif key == "args":
            out["args"] += shlex.split(val)
        else:
            out[key.split("-")[1]].append(val)
    return out


def tree_digest(root):
    """Names, modes, sizes, write times and contents of a folder tree."""
    h = hashlib.sha256()
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames.sort()
        for name in [""] + sorted(dirnames + filenames):
            path = os.path.join(dirpath, name) if name else dirpath
            st = os.lstat(path)
            h.update(("%s\0%o\0%d\0%d\0" % (os.path.relpath(path, root), st.st_mode, st.st_size,
                                              st.st_mtime_ns)).encode())
            if stat.S_ISREG(st.st_mode):
                with open(path, "rb") as f:
                    h.update(f.read())
    return h.hexdigest()


def kill_started(p):
    """Kills the process this script started and what runs in its group.

    tools/wine-run ends in `timeout`, which leads a process group of its own
    holding the Wine process of the runtime."""
    try:
        if os.getpgid(p.pid) == p.pid:
            os.killpg(p.pid, signal.SIGKILL)
        else:
            p.kill()
    except ProcessLookupError:
        pass


def run_until(cmd, run, env, fo, fe, timeout, kill_on, close_on=None, close_cmd=None):
    """Runs cmd until a line of windlemarsh.log matches kill_on, then kills it.
    Once every regex of close_on has matched a line, close_cmd runs.

    Returns (return code, whether it was killed)."""
    rx = re.compile(kill_on) if kill_on else None
    # The closer runs once every close_on regex has matched a line.
    close_rxs = [re.compile(c) for c in close_on] if close_on and close_cmd else []
    log_path = os.path.join(run, "windlemarsh.log")
    p = subprocess.Popen(cmd, cwd=run, env=env, stdin=subprocess.DEVNULL, stdout=fo, stderr=fe)
    deadline = time.monotonic() + timeout + 30
    pos, partial, killed = 0, "", False
    while not killed and p.poll() is None and time.monotonic() < deadline:
        if os.path.exists(log_path):
            with open(log_path, "rb") as f:
                f.seek(pos)
                chunk = f.read()
            pos += len(chunk)
            lines = (partial + chunk.decode("utf-8", "replace")).split("\n")
            partial = lines.pop()
            if rx and any(rx.search(ln.rstrip("\r")) for ln in lines):
                kill_started(p)
                killed = True
                break
            if close_rxs:
                close_rxs = [c for c in close_rxs if not any(c.search(ln.rstrip("\r")) for ln in lines)]
                if not close_rxs:
                    subprocess.run(close_cmd, cwd=run, env=env, stdin=subprocess.DEVNULL, stdout=fo, stderr=fe,
                                   timeout=60)
        time.sleep(0.02)
    if p.poll() is None and not killed:
        kill_started(p)
    p.wait()
    return p.returncode, killed


def run_once(cmd, run, env, timeout, kill_on=None, close_on=None, close_cmd=None):
    """Runs cmd in the run folder, its output to files (not pipes: a Wine helper
    process that inherits a pipe would keep it open after the runtime has ended).

    Returns (return code, killed, stderr text, log text or None, log lines)."""
    out_path, err_path = os.path.join(run, "stdout.txt"), os.path.join(run, "stderr.txt")
    killed = False
    with open(out_path, "w") as fo, open(err_path, "w") as fe:
        if kill_on or close_cmd:
            returncode, killed = run_until(cmd, run, env, fo, fe, timeout, kill_on, close_on, close_cmd)
        else:
            returncode = subprocess.run(cmd, cwd=run, env=env, stdin=subprocess.DEVNULL, stdout=fo, stderr=fe,
                                        timeout=timeout + 30).returncode
    stderr = open(err_path, encoding="utf-8", errors="replace").read()
    log_path = os.path.join(run, "windlemarsh.log")
    log = open(log_path, encoding="utf-8", errors="replace").read() if os.path.exists(log_path) else None
    return returncode, killed, stderr, log, (log or "").splitlines()


def last_number(rx, lines):
    found = None
    for ln in lines:
        m = re.search(rx, ln)
        if m:
            found = int(m.group(1))
    return found


def read_bmp(path):
    """Width, height and rows (top first) of RGB bytes of a 24-bit BMP."""
    b = open(path, "rb").read()
    off, w, h = struct.unpack_from("<I", b, 10)[0], *struct.unpack_from("<ii", b, 18)
    row = (w * 3 + 3) & ~3
    rows = []
    for y in range(h):
        r = b[off + row * (h - 1 - y):off + row * (h - 1 - y) + w * 3]
        rgb = bytearray(w * 3)
        rgb[0::3], rgb[1::3], rgb[2::3] = r[2::3], r[1::3], r[0::3]
        rows.append(bytes(rgb))
    return w, h, rows


def reduce_shot(path, out_w, out_h):
    w, h, rows = read_bmp(path)
    if w % out_w or h % out_h or w // out_w != h // out_h:
        raise ValueError("screenshot %dx%d does not reduce to %dx%d" % (w, h, out_w, out_h))
    f = w // out_w
    out = bytearray(out_w * out_h * 3)
    for by in range(out_h):
        sums = [0] * (out_w * 3)
        for y in range(by * f, by * f + f):
            row = rows[y]
            for bx in range(out_w):
                seg = row[bx * f * 3:(bx + 1) * f * 3]
                sums[bx * 3] += sum(seg[0::3])
                sums[bx * 3 + 1] += sum(seg[1::3])
                sums[bx * 3 + 2] += sum(seg[2::3])
        for i, v in enumerate(sums):
            out[(by * out_w) * 3 + i] = (v + f * f // 2) // (f * f)
    return bytes(out)


def read_ppm(path):
    data = open(path, "rb").read()
    parts = data.split(maxsplit=4)
    if parts[0] != b"P6" or parts[3] != b"255":
        raise ValueError("%s is not a binary 8-bit PPM" % path)
    return int(parts[1]), int(parts[2]), parts[4]


def last_shot(run):
    shots = sorted(glob.glob(os.path.join(run, "shots", "shot_*.bmp")))
    return shots[-1] if shots else None


def check_shot(run, expect, write, tolerance):
    shot = last_shot(run)
    if not shot:
        return ["no screenshot in %s/shots" % run]
    if write:
        w, h = 80, 45
        if expect:
            w, h, _ = read_ppm(expect)
        data = reduce_shot(shot, w, h)
        with open(write, "wb") as f:
            f.write(b"P6\n%d %d\n255\n" % (w, h) + data)
        print("wrote %s from %s" % (write, shot))
        return []
    w, h, want = read_ppm(expect)
    got = reduce_shot(shot, w, h)
    worst = max(abs(a - b) for a, b in zip(got, want))
    if worst > tolerance:
        i = max(range(len(got)), key=lambda k: abs(got[k] - want[k]))
        return ["%s differs from %s by %d at block %d,%d channel %d (tolerance %d)" %
                (os.path.basename(shot), expect, worst, (i // 3) % w, (i // 3) // w, i % 3, tolerance)]
    print("%s matches %s (largest difference %d)" % (os.path.basename(shot), os.path.basename(expect), worst))
    return []


def check_every(every, lines):
    """Lines matching rx must come every ms milliseconds, within tol, by the tick count of their prefix."""
    fails = []
    for ms, tol, rx in every:
        ms, tol = int(ms), int(tol)
        ticks = []
        for ln in lines:
            m = re.match(r"\[\s*\d+\s+(\d+)\]", ln)
            if m and re.search(rx, ln):
                ticks.append(int(m.group(1)))
        if len(ticks) < 2:
            fails.append("%d log lines match %s, expected at least 2" % (len(ticks), rx))
            continue
        # The tick count of the prefix is kept modulo 1000000.
        gaps = [(b - a) % 1000000 for a, b in zip(ticks, ticks[1:])]
        if any(abs(g - ms) > tol for g in gaps):
            fails.append("lines matching %s are %s ms apart, expected %d +- %d" % (rx, gaps, ms, tol))
        else:
            print("%s: %d lines, %s ms apart" % (rx, len(ticks), gaps))
    return fails


def check_run(exp, returncode, stderr, log, lines, expect_no_log_file, check_exit=True):
    fails = []
    if check_exit and returncode != exp["exit"]:
        fails.append("exit code %d, expected %d" % (returncode, exp["exit"]))
    if expect_no_log_file and log is not None:
        fails.append("a log file was written")
    if not expect_no_log_file and log is None:
        fails.append("no windlemarsh.log")
    for rx in exp["log"]:
        if not any(re.search(rx, ln) for ln in lines):
            fails.append("no log line matches: " + rx)
    for rx in exp["nolog"]:
        hit = [ln for ln in lines if re.search(rx, ln)]
        if hit:
            fails.append("log line must not match %s: %s" % (rx, hit[0]))
    for rx in exp["stderr"]:
        if not re.search(rx, stderr, re.M):
            fails.append("stderr does not match: " + rx)
    return fails


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--wine-run", required=True)
    ap.add_argument("--harness", required=True)
    ap.add_argument("--runtime", required=True)
    ap.add_argument("--xbe", help="title to stage as game/default.xbe (none: no title)")
    ap.add_argument("--expect-from", help="title source holding expect- lines")
    ap.add_argument("--expect-exit", type=int)
    ap.add_argument("--expect-log", action="append", default=[])
    ap.add_argument("--expect-nolog", action="append", default=[])
    ap.add_argument("--expect-stderr", action="append", default=[])
    ap.add_argument("--expect-no-log-file", action="store_true")
    ap.add_argument("--expect-game-unchanged", action="store_true")
    ap.add_argument("--expect-every", nargs=3, action="append", default=[], metavar=("MS", "TOL", "RX"),
                    help="at least two lines match RX, consecutive ones MS +- TOL milliseconds apart")
    ap.add_argument("--expect-trace", help="file the run's render_trace.txt must equal")
    ap.add_argument("--kill-on", help="kill the runtime once a log line matches this regex")
    ap.add_argument("--rerun", help="title to run second, over the same save folder")
    ap.add_argument("--rerun-expect-from", help="source holding the second run's expect- lines")
    ap.add_argument("--at-least", nargs=2, metavar=("RX1", "RX2"),
                    help="number captured by RX1 in the first log <= number captured by RX2 in the second")
    ap.add_argument("--check-with", nargs="+", metavar="ARG",
                    help="a command run in the run folder after the run (@RUN@ is that folder); it must exit 0")
    ap.add_argument("--expect-shot", help="binary PPM the last screenshot must match, reduced to its size")
    ap.add_argument("--write-shot", help="write the reduced last screenshot to this PPM instead")
    ap.add_argument("--shot-tolerance", type=int, default=12)
    ap.add_argument("--closer", help="program that posts WM_CLOSE to the runtime's window")
    ap.add_argument("--close-on", action="append",
                    help="regex of a log line after which the closer runs (all of them when repeated; "
                         "default: XBE entry point returned)")
    ap.add_argument("--timeout", type=int, default=120)
    ap.add_argument("--keep", action="store_true", help="keep the run folder")
    ap.add_argument("args", nargs="*", help="extra runtime arguments (after --)")
    a = ap.parse_args()
    if not a.close_on:
        a.close_on = [r"XBE entry point returned$"]

    exp = expectations(a.expect_from)
    if a.expect_exit is not None:
        exp["exit"] = a.expect_exit
    exp["log"] += a.expect_log
    exp["nolog"] += a.expect_nolog
    exp["stderr"] += a.expect_stderr

    run = tempfile.mkdtemp(prefix="wm-e2e-")
    ok = False
    try:
        exe = os.path.join(run, "windlemarsh.exe")
        # A copy, not a hard link: Wine names every process started from one
        # file by the first path it saw, and the closer finds the window by it.
        shutil.copy(a.runtime, exe)
        game, save = os.path.join(run, "game"), os.path.join(run, "save")
        os.mkdir(game)
        os.mkdir(save)
        if a.xbe:
            shutil.copy(a.xbe, os.path.join(game, "default.xbe"))
        extra = [x.replace("@GAME@", winpath(game)).replace("@SAVE@", winpath(save))
                 .replace("@RUN@", winpath(run)) for x in exp["args"] + a.args]
        cmd = [a.wine_run, a.harness, exe, "--game", winpath(game), "--save", winpath(save)] + extra
        env = dict(os.environ, WM_RUN_TIMEOUT=str(a.timeout))
        game_unchanged = exp["game_unchanged"] or a.expect_game_unchanged
        game_before = tree_digest(game) if game_unchanged else None
        close_cmd = [a.wine_run, a.harness, a.closer, winpath(run)] if a.closer else None
        returncode, killed, stderr, log, lines = run_once(cmd, run, env, a.timeout, a.kill_on, a.close_on, close_cmd)

        fails = check_run(exp, returncode, stderr, log, lines, a.expect_no_log_file, check_exit=not a.kill_on)
        fails += check_every(a.expect_every, lines)
        if a.expect_shot or a.write_shot:
            fails += check_shot(run, a.expect_shot, a.write_shot, a.shot_tolerance)
        if a.kill_on and not killed:
            fails.append("the runtime ended (exit code %d) before a log line matched %s" % (returncode, a.kill_on))
        if game_unchanged and tree_digest(game) != game_before:
            fails.append("the game folder changed")
        if a.expect_trace:
            want = open(a.expect_trace, encoding="utf-8").read().splitlines()
            trace_path = os.path.join(run, "render_trace.txt")
            got = open(trace_path, encoding="utf-8").read().splitlines() if os.path.exists(trace_path) else None
            if got != want:
                fails.append("render trace differs from %s:\n    got:  %s\n    want: %s" % (
                    a.expect_trace, "\n          ".join(got or ["(no render_trace.txt)"]),
                    "\n          ".join(want)))
        if a.check_with and not fails:
            post = [x.replace("@RUN@", run) for x in a.check_with]
            r = subprocess.run(post, cwd=run, stdin=subprocess.DEVNULL, capture_output=True, text=True)
            print(r.stdout, end="")
            if r.returncode != 0:
                fails.append("%s exited %d:\n%s" % (" ".join(post), r.returncode, r.stdout + r.stderr))
        if a.rerun and not fails:
            os.replace(os.path.join(run, "windlemarsh.log"), os.path.join(run, "windlemarsh.run1.log"))
            shutil.copy(a.rerun, os.path.join(game, "default.xbe"))
            exp2 = expectations(a.rerun_expect_from)
            cmd = [a.wine_run, a.harness, exe, "--game", winpath(game), "--save", winpath(save)] + exp2["args"]
            first_lines = lines
            returncode, _, stderr, log, lines = run_once(cmd, run, env, a.timeout, None, a.close_on, close_cmd)
            fails += ["second run: " + f for f in check_run(exp2, returncode, stderr, log, lines, False)]
            if a.at_least:
                first, second = last_number(a.at_least[0], first_lines), last_number(a.at_least[1], lines)
                if first is None or second is None or second < first:
                    fails.append("first run reached %s (%s), second run found %s (%s)" %
                                 (first, a.at_least[0], second, a.at_least[1]))
                else:
                    print("first run reached %d, second run found %d" % (first, second))
        if fails:
            print("FAILED:", *fails, sep="\n  ")
            print("---- command:", " ".join(cmd))
            print("---- stderr (tail):\n" + "\n".join(stderr.splitlines()[-60:]))
            if log is not None:
                print("---- windlemarsh.log (tail):\n" + "\n".join(lines[-80:]))
            return 1
        ok = True
        print("ok: exit %d, %d log lines" % (returncode, len(lines)))
        return 0
    finally:
        if ok and not a.keep:
            shutil.rmtree(run, ignore_errors=True)
        elif not ok:
            print("run folder kept:", run)


if __name__ == "__main__":
    sys.exit(main())
