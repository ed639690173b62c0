#!/usr/bin/python3
"""How long a job takes to fail on a corrupt frame among real Lights.

    bench/corrupt_frame.py [--build DIR] [--runs N] [--at K] [--scale S] [--job stack|trail|landscape]

Reads the Lights (TIFF) from the folder named by VELMORA_BENCH_REAL_LIGHTS
(kept outside the project) and, in a scratch folder, runs a stack job (or a
Star Trail job, or a Zav Overe job with a sky mask of the upper half) on them
with Light K (1-based, default 5) replaced by a corrupt copy that looks complete:
  cut TIFF     the Light rewritten with its directory first and cut to half
               (data missing: a writer may still be appending, so the loader
               watches its size for a moment),
  bad PNG      the Light as a 16-bit PNG whose image data is damaged (its end
               chunk is there: nothing can still be written to it),
  zeroed TIFF  the Light with its first 512 bytes zeroed (no image at all).
Every other Light is read as it is (TIFF) for the TIFF kinds, and as a 16-bit
PNG copy for the PNG kind.
With --scale S every Light is first enlarged S times along each side into
the scratch folder (larger frames take longer to load: the loads beside the
corrupt one then weigh more). Each kind runs N times (default 3); a row gives the seconds from
my_start_job_background to percent=100 and the detail line the job ended
with. --build names a release build tree or a folder holding
velmora_host.node and velmora_addon.so, to compare two builds in one run.
"""

import glob
import json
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
// A job that never shows its end (its progress file could not be written) ends the run.
setTimeout(() => { console.log('-\tno end within 300 s'); process.exit(3); }, 300000).unref();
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


def as_png(light, path):
    if not cv2.imwrite(path, np.ascontiguousarray(tifffile.imread(light)[..., ::-1])):
        sys.exit(f"could not write {path} (is the disk full?)")
    return path


def corrupt_sets(lights, at, folder):
    """(kind, frames) with Light `at` (0-based) corrupt."""
    image = tifffile.imread(lights[at])
    cut = os.path.join(folder, "cut.tif")
    tifffile.imwrite(cut, image)  # directory first, then the data
    with open(cut, "r+b") as f:
        f.truncate(os.path.getsize(cut) // 2)
    png = as_png(lights[at], os.path.join(folder, "bad.png"))
    data = bytearray(open(png, "rb").read())
    middle = len(data) // 2
    data[middle:middle + 64] = b"\x5a" * 64
    open(png, "wb").write(bytes(data))
    zeroed = os.path.join(folder, "zeroed.tif")
    data = bytearray(open(lights[at], "rb").read())
    data[:512] = bytes(512)
    open(zeroed, "wb").write(bytes(data))
    pngs = [as_png(light, os.path.join(folder, f"light_{k + 1:02d}.png")) for k, light in enumerate(lights)]
    sets = []
    for kind, bad, others in (("cut TIFF", cut, lights), ("bad PNG", png, pngs), ("zeroed TIFF", zeroed, lights)):
        frames = list(others)
        frames[at] = bad
        sets.append((kind, frames))
    return sets


def write_job(kind, frames, folder, progress):
    """The job file of `kind` over `frames`; the outputs it may write."""
    log = os.path.join(folder, "result.log")
    if kind == "stack":
        outputs = [os.path.join(folder, "stack.tif")]
        job = os.path.join(folder, "stack_job.txt")
        with open(job, "w") as f:
            f.write(f"method = auto\noutput = {outputs[0]}\nprogress = {progress}\nresultLog = {log}\n")
            for frame in frames:
                f.write(f"input = {frame}\n")
        return job, outputs
    if kind == "trail":
        outputs = [os.path.join(folder, "trail.tif")]
        job = os.path.join(folder, "startrail_job_native.json")
        text = {"type": "startrail-native-job", "inputs": frames, "output": outputs[0], "progress": progress,
                "resultLog": log}
    else:
        outputs = [os.path.join(folder, name) for name in ("sky.tif", "foreground.tif", "blend.tif")]
        mask = os.path.join(folder, "mask.png")
        if not os.path.exists(mask):
            height, width = cv2.imread(frames[0], cv2.IMREAD_UNCHANGED).shape[:2]
            sky = np.zeros((height, width), np.uint8)
            sky[: height // 2] = 255
            cv2.imwrite(mask, sky)
        job = os.path.join(folder, "skyblend_job_native.json")
        text = {"type": "skyblend-native-job", "inputs": frames, "referencePath": frames[0], "skyMaskPath": mask,
                "outputs": dict(zip(("sky", "foreground", "blend"), outputs)), "progress": progress,
                "resultLog": log}
    with open(job, "w") as f:
        json.dump(text, f)
    return job, outputs


def run(build, lights, folder, runs, kind):
    with tempfile.NamedTemporaryFile("w", suffix=".js", delete=False) as d:
        d.write(DRIVER)
        driver = d.name
    try:
        for damage, frames in lights:
            for r in range(runs):
                progress = os.path.join(folder, "progress.txt")
                job, outputs = write_job(kind, frames, folder, progress)
                for stale in [progress] + outputs:
                    if os.path.exists(stale):
                        os.remove(stale)
                out = subprocess.run(["node", driver, build, job, progress], capture_output=True, text=True)
                line = out.stdout.strip() or out.stderr.strip()
                seconds, _, detail = line.partition("\t")
                print(f"{damage:11s} run {r + 1}: {seconds:>7s} s  {detail[:150]}")
    finally:
        os.remove(driver)


def main():
    args = sys.argv[1:]
    build = os.path.join(ROOT, "build", "release")
    runs = 3
    at = 5
    scale = 1
    kind = "stack"
    while args:
        if args[0] == "--build" and len(args) > 1:
            build = os.path.abspath(args[1])
        elif args[0] == "--runs" and len(args) > 1:
            runs = int(args[1])
        elif args[0] == "--at" and len(args) > 1:
            at = int(args[1])
        elif args[0] == "--scale" and len(args) > 1:
            scale = int(args[1])
        elif args[0] == "--job" and len(args) > 1 and args[1] in ("stack", "trail", "landscape"):
            kind = args[1]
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
        sets = corrupt_sets(lights, at - 1, scratch)
        print(f"{kind} job, {len(lights)} Lights (x{scale}), Light {at} corrupt; build {build}")
        run(build, sets, scratch, runs, kind)


if __name__ == "__main__":
    main()
