#!/usr/bin/python3
"""How long a stack job takes to fail on a corrupt frame among real Lights.

    bench/corrupt_frame.py [--build DIR] [--runs N] [--at K] [--scale S]

Reads the Lights (TIFF) from the folder named by VELMORA_BENCH_REAL_LIGHTS
(kept outside the project) and, in a scratch folder, stacks them with Light K
(1-based, default 5) replaced by a corrupt copy that looks complete:
  cut TIFF   the Light rewritten with its directory first and cut to half
             (data missing: a writer may still be appending, so the loader
             watches its size for a moment),
  bad PNG    the Light as a 16-bit PNG whose image data is damaged (its end
             chunk is there: nothing can still be written to it).
With --scale S every Light is first enlarged S times along each side into
the scratch folder (larger frames take longer to load: the loads beside the
corrupt one then weigh more). Each kind runs N times (default 3); a row gives the seconds from
my_start_job_background to percent=100 and the detail line the job ended
with. --build names a release build tree or a folder holding
velmora_host.node and velmora_addon.so, to compare two builds in one run.
"""

import glob
import os
import subprocess
import sys
import tempfile

import cv2
import numpy as np
import tifffile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

DRIVER = r"""
const fs = require('node:fs');
const path = require('node:path');
const [build, job, progress] = process.argv.slice(2);
const find = (name, nested) => (fs.existsSync(path.join(build, name)) ? path.join(build, name) : path.join(build, nested, name));
const host = require(find('velmora_host.node', 'platform/node'));
const addon = host.load(find('velmora_addon.so', 'native/windows/src'));
const start = process.hrtime.bigint();
if (addon.my_start_job_background(job) !== true) { console.error('the job did not start'); process.exit(2); }
const timer = setInterval(() => {
  let text = '';
  try { text = fs.readFileSync(progress, 'utf8'); } catch { return; }
  if (/^percent=100$/m.test(text)) {
    clearInterval(timer);
    const seconds = Number(process.hrtime.bigint() - start) / 1e9;
    console.log(seconds.toFixed(3) + '\t' + text.trim().split('\n').slice(1, 3).join(' | '));
  }
}, 2);
"""


def enlarged(lights, folder, scale):
    out = []
    for k, light in enumerate(lights):
        image = tifffile.imread(light)
        big = cv2.resize(image, None, fx=scale, fy=scale, interpolation=cv2.INTER_LINEAR)
        path = os.path.join(folder, f"light_{k + 1:02d}.tif")
        tifffile.imwrite(path, big)
        out.append(path)
    return out


def corrupt_copies(light, folder):
    image = tifffile.imread(light)
    cut = os.path.join(folder, "cut.tif")
    tifffile.imwrite(cut, image)  # directory first, then the data
    with open(cut, "r+b") as f:
        f.truncate(os.path.getsize(cut) // 2)
    png = os.path.join(folder, "bad.png")
    cv2.imwrite(png, np.ascontiguousarray(image[..., ::-1]))
    data = bytearray(open(png, "rb").read())
    middle = len(data) // 2
    data[middle:middle + 64] = b"\x5a" * 64
    open(png, "wb").write(bytes(data))
    return [("cut TIFF", cut), ("bad PNG", png)]


def run(build, lights, folder, runs):
    with tempfile.NamedTemporaryFile("w", suffix=".js", delete=False) as d:
        d.write(DRIVER)
        driver = d.name
    try:
        for kind, frames in lights:
            for r in range(runs):
                progress = os.path.join(folder, "progress.txt")
                for stale in (progress, os.path.join(folder, "stack.tif")):
                    if os.path.exists(stale):
                        os.remove(stale)
                job = os.path.join(folder, "stack_job.txt")
                with open(job, "w") as f:
                    f.write("method = auto\n")
                    f.write(f"output = {os.path.join(folder, 'stack.tif')}\n")
                    f.write(f"progress = {progress}\nresultLog = {os.path.join(folder, 'result.log')}\n")
                    for frame in frames:
                        f.write(f"input = {frame}\n")
                out = subprocess.run(["node", driver, build, job, progress], capture_output=True, text=True)
                line = out.stdout.strip() or out.stderr.strip()
                seconds, _, detail = line.partition("\t")
                print(f"{kind:9s} run {r + 1}: {seconds:>7s} s  {detail[:150]}")
    finally:
        os.remove(driver)


def main():
    args = sys.argv[1:]
    build = os.path.join(ROOT, "build", "release")
    runs = 3
    at = 5
    scale = 1
    while args:
        if args[0] == "--build" and len(args) > 1:
            build = os.path.abspath(args[1])
        elif args[0] == "--runs" and len(args) > 1:
            runs = int(args[1])
        elif args[0] == "--at" and len(args) > 1:
            at = int(args[1])
        elif args[0] == "--scale" and len(args) > 1:
            scale = int(args[1])
        else:
            sys.exit(__doc__)
        args = args[2:]
    folder = os.environ.get("VELMORA_BENCH_REAL_LIGHTS", "")
    lights = sorted(glob.glob(os.path.join(folder, "*.tif")) + glob.glob(os.path.join(folder, "*.tiff")))
    if not folder or len(lights) < max(at, 2):
        sys.exit("VELMORA_BENCH_REAL_LIGHTS names no folder of at least "
                 f"{max(at, 2)} TIFF Lights; set it to one (kept outside the project)")
    with tempfile.TemporaryDirectory(prefix="velmora-corrupt-") as scratch:
        if scale > 1:
            lights = enlarged(lights, scratch, scale)
        sets = []
        for kind, bad in corrupt_copies(lights[at - 1], scratch):
            frames = list(lights)
            frames[at - 1] = bad
            sets.append((kind, frames))
        print(f"{len(lights)} Lights (x{scale}), Light {at} corrupt; build {build}")
        run(build, sets, scratch, runs)


if __name__ == "__main__":
    main()
