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


def job_paths(job_file):
    """The job's cancelRequest and progress paths, from JSON or key = value lines."""
    with open(job_file, encoding="utf-8-sig") as f:
        text = f.read()
    try:
        job = json.loads(text)
        return job.get("cancelRequest", ""), job.get("progress", job.get("progressPath", ""))
    except ValueError:
        keys = {}
        for line in text.splitlines():
            if "=" in line and not line.lstrip().startswith("#"):
                k, v = line.split("=", 1)
                keys.setdefault(k.strip(), v.strip())
        return keys.get("cancelRequest", ""), keys.get("progress", "")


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


def main():
    args = sys.argv[1:]
    build = os.path.join(ROOT, "build", "release")
    details = False
    while args[:1] in (["--build"], ["--details"]):
        if args[0] == "--details":
            details = True
            args = args[1:]
        elif len(args) > 1:
            build = os.path.abspath(args[1])
            args = args[2:]
        else:
            break
    if not args:
        sys.exit(__doc__)
    for job_file in args:
        measure(job_file, build, details)


if __name__ == "__main__":
    main()
