#!/usr/bin/python3
"""Worst wait between two looks at a job's cancel file, stage by stage.

    bench/cancel_gaps.py [--build DIR] [--details] JOBFILE [JOBFILE ...]

Runs each job file (stack, Star Trail or Zav Overe; its name and content as the
plugin writes them) with the release build's add-on under strace, which logs
every open of the job's cancelRequest path and every progress file written.
A cancel request is seen at the next look, so the longest stretch between two
looks is the longest a cancel can wait. The job predicate reads the file at
most every 100 ms, so 0.10 s is the floor. Each stage's row is the worst gap
during which the stage was shown; the job runs to its end (no cancel is
written). The cancelRequest file must not exist. --build names a release
build tree (default build/release of this checkout) or a folder holding its
velmora_host.node and velmora_addon.so, to compare two builds. --details makes
one row per stage and progress detail, its numbers written as N ("Warped sky
frame N of N."), to tell the steps of one stage apart. The frames are the
caller's: keep real or generated frames outside the project.

    bench/cancel_gaps.py [--build DIR] --cancel-at S[,S...] JOBFILE [JOBFILE ...]

measures the other side instead: runs each job once per time S (seconds after
the job started), writes "cancel" into its cancelRequest file then, and
tables how long the job took from that write to its final progress
("Cancelled", or the end it reached first), the stage it was in, and which of
its outputs exist afterwards (a cancelled job leaves none). No strace.
--after REGEX counts S from the moment the progress file first matches the
regular expression instead (a stage or detail), so that cancels land in the
same step whatever the machine's load.
"""

import json
import os
import re
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

DRIVER = r"""
const fs = require('node:fs');
const path = require('node:path');
const [build, job, progress] = process.argv.slice(2);
const find = (name, nested) => (fs.existsSync(path.join(build, name)) ? path.join(build, name) : path.join(build, nested, name));
const host = require(find('velmora_host.node', 'platform/node'));
const addon = host.load(find('velmora_addon.so', 'native/windows/src'));
if (addon.my_start_job_background(job) !== true) { console.error('the job did not start'); process.exit(2); }
const timer = setInterval(() => {
  let text = '';
  try { text = fs.readFileSync(progress, 'utf8'); } catch { return; }
  if (/^percent=100$/m.test(text)) { clearInterval(timer); console.log(text.trim().split('\n').slice(1, 3).join(' | ')); }
}, 20);
"""


def job_keys(job_file):
    """A job file's keys: the JSON object, or the first value of each key = value line."""
    with open(job_file, encoding="utf-8-sig") as f:
        text = f.read()
    try:
        return json.loads(text)
    except ValueError:
        keys = {}
        for line in text.splitlines():
            if "=" in line and not line.lstrip().startswith("#"):
                k, v = line.split("=", 1)
                keys.setdefault(k.strip(), v.strip())
        return keys


def job_paths(job_file):
    """The job's cancelRequest and progress paths."""
    job = job_keys(job_file)
    return job.get("cancelRequest", ""), job.get("progress", job.get("progressPath", ""))


def seconds(stamp):
    h, m, s = stamp.split(":")
    return int(h) * 3600 + int(m) * 60 + float(s)


def measure(job_file, build, details=False):
    cancel, progress = job_paths(job_file)
    if not cancel or not progress:
        sys.exit(f"{job_file}: the job names no cancelRequest or no progress path")
    if os.path.exists(cancel):
        sys.exit(f"{job_file}: remove {cancel} first: the job would stop at once")
    for stale in (progress,):
        if os.path.exists(stale):
            os.remove(stale)
    with tempfile.NamedTemporaryFile("w", suffix=".js", delete=False) as d:
        d.write(DRIVER)
        driver = d.name
    trace = driver + ".trace"
    try:
        run = subprocess.run(
            ["strace", "-f", "-qq", "-tt", "-s", "320", "-e", "trace=openat,write", "-o", trace,
             "node", driver, build, os.path.abspath(job_file), progress],
            capture_output=True, text=True)
        ending = run.stdout.strip() or run.stderr.strip()
        looks = []
        stages = []
        opened = re.compile(r'^\d+\s+(\S+) openat\(AT_FDCWD, "(.*?)"')
        wrote = re.compile(r'^\d+\s+(\S+) write\(\d+, "percent=(\d+)\\nstage=(.*?)\\n(?:detail=(.*?)\\n)?')
        with open(trace, errors="replace") as t:
            for line in t:
                m = opened.match(line)
                if m and m.group(2) == cancel:
                    looks.append(seconds(m.group(1)))
                    continue
                m = wrote.match(line)
                if m:
                    shown = m.group(3)
                    if details:
                        shown += " / " + re.sub(r"\d+", "N", m.group(4) or "")
                    stages.append((seconds(m.group(1)), shown))
    finally:
        os.remove(driver)
        if os.path.exists(trace):
            os.remove(trace)
    if not stages:
        sys.exit(f"{job_file}: no progress was written ({ending})")
    end = stages[-1][0]
    worst = {}
    order = []
    for _, stage in stages:
        if stage not in order:
            order.append(stage)
    # Stretches between looks, and from the last look to the end.
    marks = looks + [end]
    stage_at = lambda t: next((s for when, s in reversed(stages) if when <= t), stages[0][1])
    for a, b in zip(marks, marks[1:]):
        shown = {stage_at(a)} | {s for when, s in stages if a < when < b}
        for stage in shown:
            if b - a > worst.get(stage, (0.0, 0.0))[0]:
                worst[stage] = (b - a, a - stages[0][0])
    print(f"{os.path.basename(job_file)}: {len(looks)} looks in {end - stages[0][0]:.1f} s; ended {ending}")
    width = max([40] + [len(stage) for stage in order])
    print(f"  {'stage':{width}s} {'worst gap s':>11s} {'at s':>7s}")
    for stage in order:
        if stage in worst:
            gap, at = worst[stage]
            print(f"  {stage:{width}s} {gap:11.2f} {at:7.1f}")
        else:
            print(f"  {stage:{width}s} {'no look':>11s}")


CANCEL_DRIVER = r"""
const fs = require('node:fs');
const path = require('node:path');
const [build, job, progress, cancel, at, mark] = process.argv.slice(2);
const find = (name, nested) => (fs.existsSync(path.join(build, name)) ? path.join(build, name) : path.join(build, nested, name));
const host = require(find('velmora_host.node', 'platform/node'));
const addon = host.load(find('velmora_addon.so', 'native/windows/src'));
const read = () => { try { return fs.readFileSync(progress, 'utf8'); } catch { return ''; } };
const started = performance.now();
if (addon.my_start_job_background(job) !== true) { console.error('the job did not start'); process.exit(2); }
let asked = null;
let shown = '';
let from = mark ? null : started;
const timer = setInterval(() => {
  const text = read();
  const now = performance.now();
  if (from === null && new RegExp(mark).test(text)) from = now;
  if (asked === null && ((from !== null && now - from >= Number(at) * 1000) || /^percent=100$/m.test(text))) {
    if (/^percent=100$/m.test(text)) { console.log(JSON.stringify({ended: true, stage: text.split('\n')[1] || ''})); process.exit(0); }
    fs.writeFileSync(cancel, 'cancel');
    asked = now;
    shown = (text.split('\n')[1] || '').replace(/^stage=/, '');
  }
  if (asked !== null && /^percent=100$/m.test(text)) {
    clearInterval(timer);
    console.log(JSON.stringify({ms: now - asked, during: shown, stage: (text.split('\n')[1] || '').replace(/^stage=/, '')}));
    process.exit(0);
  }
}, 5);
"""


def job_outputs(job_file):
    """The output paths a job file names (stack key = value lines or JSON)."""
    job = job_keys(job_file)
    found = [job.get(k, "") for k in ("output", "coverageOutput", "outputPath")]
    found += list((job.get("outputs") or {}).values()) if isinstance(job.get("outputs"), dict) else []
    return [p.strip() for p in found if isinstance(p, str) and p.strip()]


def measure_cancels(job_file, build, times, mark=""):
    cancel, progress = job_paths(job_file)
    if not cancel or not progress:
        sys.exit(f"{job_file}: the job names no cancelRequest or no progress path")
    outputs = job_outputs(job_file)
    with tempfile.NamedTemporaryFile("w", suffix=".js", delete=False) as d:
        d.write(CANCEL_DRIVER)
        driver = d.name
    since = f"the progress first matched /{mark}/" if mark else "the start"
    print(f"{os.path.basename(job_file)}: cancel asked at S s after {since}")
    print(f"  {'S':>5s} {'ms to end':>9s}  {'stage when asked':40s} {'end':12s} outputs left")
    try:
        for at in times:
            for stale in [cancel, progress] + outputs:
                if os.path.exists(stale):
                    os.remove(stale)
            run = subprocess.run(["node", driver, build, os.path.abspath(job_file), progress, cancel, str(at), mark],
                                 capture_output=True, text=True)
            try:
                answer = json.loads(run.stdout.strip().splitlines()[-1])
            except (ValueError, IndexError):
                print(f"  {at:5.1f} no answer: {run.stderr.strip()[:200]}")
                continue
            left = [os.path.basename(p) for p in outputs if os.path.exists(p)]
            if answer.get("ended"):
                print(f"  {at:5.1f} {'-':>9s}  {'(the job had ended)':40s} {answer['stage'][:12]:12s} {' '.join(left)}")
                continue
            print(f"  {at:5.1f} {answer['ms']:9.0f}  {answer['during'][:40]:40s} {answer['stage'][:12]:12s} "
                  f"{' '.join(left) or 'none'}")
    finally:
        os.remove(driver)
        if os.path.exists(cancel):
            os.remove(cancel)


def main():
    args = sys.argv[1:]
    build = os.path.join(ROOT, "build", "release")
    details = False
    times = None
    mark = ""
    while args[:1] in (["--build"], ["--details"], ["--cancel-at"], ["--after"]):
        if args[0] == "--details":
            details = True
            args = args[1:]
        elif len(args) > 1 and args[0] == "--cancel-at":
            times = [float(t) for t in args[1].split(",")]
            args = args[2:]
        elif len(args) > 1 and args[0] == "--after":
            mark = args[1]
            args = args[2:]
        elif len(args) > 1:
            build = os.path.abspath(args[1])
            args = args[2:]
        else:
            break
    if not args:
        sys.exit(__doc__)
    for job_file in args:
        if times:
            measure_cancels(job_file, build, times, mark)
        else:
            measure(job_file, build, details)


if __name__ == "__main__":
    main()
