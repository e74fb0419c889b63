#!/usr/bin/env python3
"""Runs windlemarsh.exe on one test title in a fresh folder and checks the result.

Expectations come from the title's source (comment lines `expect-exit: N`,
`expect-log: REGEX`, `expect-nolog: REGEX`, `args: ...`) and from the command
line (same names as options). Every expect-log regex must match some line of
windlemarsh.log; no expect-nolog regex may match any. With --expect-trace, the
render_trace.txt that a runtime with the recording renderer writes into the run
folder must equal the given file line for line.
"""
import argparse
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile


def winpath(p):
    return "Z:" + os.path.abspath(p).replace("/", "\\")


def expectations(src):
    out = {"exit": None, "log": [], "nolog": [], "args": [], "stderr": []}
    if not src:
        return out
    for line in open(src, encoding="utf-8"):
        m = re.search(r"\b(expect-exit|expect-log|expect-nolog|expect-stderr|args):\s?(.*?)\s*(\*/)?$", line)
        if not m:
            continue
        key, val = m.group(1), m.group(2)
        if key == "expect-exit":
            out["exit"] = int(val)
        elif key == "args":
            out["args"] += shlex.split(val)
        else:
            out[key.split("-")[1]].append(val)
    return out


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
    ap.add_argument("--expect-trace", help="file the run's render_trace.txt must equal")
    ap.add_argument("--timeout", type=int, default=120)
    ap.add_argument("--keep", action="store_true", help="keep the run folder")
    ap.add_argument("args", nargs="*", help="extra runtime arguments (after --)")
    a = ap.parse_args()

    exp = expectations(a.expect_from)
    if a.expect_exit is not None:
        exp["exit"] = a.expect_exit
    exp["log"] += a.expect_log
    exp["nolog"] += a.expect_nolog
    exp["stderr"] += a.expect_stderr
    if exp["exit"] is None:
        exp["exit"] = 0

    run = tempfile.mkdtemp(prefix="wm-e2e-")
    ok = False
    try:
        exe = os.path.join(run, "windlemarsh.exe")
        try:
            os.link(a.runtime, exe)
        except OSError:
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
        # Output goes to files, not pipes: a Wine helper process that inherits a pipe
        # would keep it open after the runtime has ended.
        out_path, err_path = os.path.join(run, "stdout.txt"), os.path.join(run, "stderr.txt")
        with open(out_path, "w") as fo, open(err_path, "w") as fe:
            p = subprocess.run(cmd, cwd=run, env=env, stdin=subprocess.DEVNULL, stdout=fo, stderr=fe,
                               timeout=a.timeout + 30)
        p.stderr = open(err_path, encoding="utf-8", errors="replace").read()
        log_path = os.path.join(run, "windlemarsh.log")
        log = open(log_path, encoding="utf-8", errors="replace").read() if os.path.exists(log_path) else None
        lines = (log or "").splitlines()

        fails = []
        if p.returncode != exp["exit"]:
            fails.append("exit code %d, expected %d" % (p.returncode, exp["exit"]))
        if a.expect_no_log_file and log is not None:
            fails.append("a log file was written")
        if not a.expect_no_log_file and log is None:
            fails.append("no windlemarsh.log")
        for rx in exp["log"]:
            if not any(re.search(rx, ln) for ln in lines):
                fails.append("no log line matches: " + rx)
        for rx in exp["nolog"]:
            hit = [ln for ln in lines if re.search(rx, ln)]
            if hit:
                fails.append("log line must not match %s: %s" % (rx, hit[0]))
        if a.expect_trace:
            want = open(a.expect_trace, encoding="utf-8").read().splitlines()
            trace_path = os.path.join(run, "render_trace.txt")
            got = open(trace_path, encoding="utf-8").read().splitlines() if os.path.exists(trace_path) else None
            if got != want:
                fails.append("render trace differs from %s:\n    got:  %s\n    want: %s" % (
                    a.expect_trace, "\n          ".join(got or ["(no render_trace.txt)"]),
                    "\n          ".join(want)))
        for rx in exp["stderr"]:
            if not re.search(rx, p.stderr, re.M):
                fails.append("stderr does not match: " + rx)
        if fails:
            print("FAILED:", *fails, sep="\n  ")
            print("---- command:", " ".join(cmd))
            print("---- stderr (tail):\n" + "\n".join(p.stderr.splitlines()[-60:]))
            if log is not None:
                print("---- windlemarsh.log (tail):\n" + "\n".join(lines[-80:]))
            return 1
        ok = True
        print("ok: exit %d, %d log lines" % (p.returncode, len(lines)))
        return 0
    finally:
        if ok and not a.keep:
            shutil.rmtree(run, ignore_errors=True)
        elif not ok:
            print("run folder kept:", run)


if __name__ == "__main__":
    sys.exit(main())
