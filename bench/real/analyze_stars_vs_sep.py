#!/usr/bin/python3
"""Analyze Stars' star count beside a 5-sigma source extractor (sep) on real pictures.

Usage: analyze_stars_vs_sep.py [FOLDER] [--linear] [--settings JSON]
FOLDER (or VELMORA_REAL_STARS_DIR) holds RGB TIFFs (8- or 16-bit, or 32-bit float 0..1) or JPEGs: stretched stacks and
star fields as a user sends them to Analyze Stars. With --linear each is first given a midtones stretch that puts its sky at 22 %
of full scale (black point 2.8 sky sigmas below the sky), as a user does before looking at stars.
Prints one row per picture: the extractor's count, ours (by size class), their ratio, our noise estimate, the share
of the extractor's stars that our detection mask covers (within 2 px), and our count on the picture's mirror image
(2 x background - picture, per channel: grain keeps its statistics, stars become holes, so what is found there is
grain).
The frames stay outside the project (licence); without a folder the script says so and does nothing.
Needs the release build (build/release) and python3 with numpy, OpenCV and sep.
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile

import cv2
import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))


def load_rgb(path):
    image = cv2.imread(path, cv2.IMREAD_UNCHANGED)
    if image is not None and image.ndim == 2:  # a grey picture reaches the host as RGB
        image = cv2.merge([image, image, image])
    if image is None or image.ndim != 3 or image.shape[2] < 3:
        return None
    scale = {np.dtype(np.uint8): 255.0, np.dtype(np.uint16): 65535.0}.get(image.dtype, 1.0)  # floats are 0..1
    return np.nan_to_num(image[:, :, 2::-1].astype(np.float64) / scale)


def midtones_stretch(rgb, target=0.22):
    lum = rgb.mean(axis=2)
    sky = float(np.median(lum))
    sigma = 1.4826 * float(np.median(np.abs(lum - sky)))
    black = max(sky - 2.8 * sigma, 0.0)
    x = np.clip((rgb - black) / max(1.0 - black, 1e-9), 0.0, 1.0)
    s = (sky - black) / max(1.0 - black, 1e-9)
    # The midtones transfer that maps s to target.
    m = s * (target - 1.0) / (2.0 * s * target - s - target)
    return (m - 1.0) * x / ((2.0 * m - 1.0) * x - m)


def sep_stars(rgb):
    import sep
    lum = np.ascontiguousarray(0.2126 * rgb[:, :, 0] + 0.7152 * rgb[:, :, 1] + 0.0722 * rgb[:, :, 2],
                               dtype=np.float32)
    background = sep.Background(lum)
    return sep.extract(lum - background.back(), 5.0, err=background.globalrms)


def mirrored(rgb):
    import sep
    out = np.empty_like(rgb)
    for c in range(3):
        channel = np.ascontiguousarray(rgb[:, :, c], dtype=np.float32)
        out[:, :, c] = 2.0 * sep.Background(channel).back() - rgb[:, :, c]
    return np.clip(out, 0.0, 1.0)


def ours(rgb, settings, with_mask=False):
    h, w, _ = rgb.shape
    with tempfile.TemporaryDirectory() as scratch:
        raw = os.path.join(scratch, 'in.rgb16')
        mask = os.path.join(scratch, 'mask.rgb8')
        np.round(np.clip(rgb, 0, 1) * 65535).astype('<u2').tofile(raw)
        command = ['node', os.path.join(HERE, 'analyze_stars_count.js'), raw, str(w), str(h), settings]
        out = subprocess.run(command + ([mask] if with_mask else []), capture_output=True, text=True, check=False)
        if out.returncode != 0:
            sys.exit(f'Analyze Stars failed: {out.stderr.strip()}')
        covered = np.fromfile(mask, np.uint8).reshape(h, w, 3).max(axis=2) > 0 if with_mask else None
    return json.loads(out.stdout), covered


def found_share(objects, covered, reach=2):
    """The share of the extractor's objects with a pixel of our detection mask within `reach` px."""
    if len(objects) == 0:
        return 1.0
    near = cv2.dilate(covered.astype(np.uint8), np.ones((2 * reach + 1, 2 * reach + 1), np.uint8)) > 0
    h, w = covered.shape
    xs = np.clip(np.round(objects['x']).astype(int), 0, w - 1)
    ys = np.clip(np.round(objects['y']).astype(int), 0, h - 1)
    return float(near[ys, xs].mean())


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument('folder', nargs='?', default=os.environ.get('VELMORA_REAL_STARS_DIR'))
    parser.add_argument('--linear', action='store_true')
    parser.add_argument('--settings', default='{}')
    args = parser.parse_args()
    if not args.folder or not os.path.isdir(args.folder):
        print(f'No real pictures: the folder {args.folder!r} is not there (pass one or set VELMORA_REAL_STARS_DIR); '
              'nothing measured.')
        return 0
    names = sorted(n for n in os.listdir(args.folder) if n.lower().endswith(('.tif', '.tiff', '.jpg', '.jpeg')))
    if not names:
        print(f'No TIFFs or JPEGs in {args.folder}; nothing measured.')
        return 0
    print(f'{"picture":40s} {"sep5":>6s} {"ours":>6s} {"small":>6s} {"med":>5s} {"large":>5s} {"sat":>4s} '
          f'{"ratio":>6s} {"noise":>9s} {"ms":>6s} {"found":>6s} {"mirror":>6s}')
    for name in names:
        rgb = load_rgb(os.path.join(args.folder, name))
        if rgb is None:
            print(f'{name:40s} not an RGB picture; skipped')
            continue
        if args.linear:
            rgb = midtones_stretch(rgb)
        objects = sep_stars(rgb)
        reference = len(objects)
        stats, covered = ours(rgb, args.settings, with_mask=True)
        mirror, _ = ours(mirrored(rgb), args.settings)
        total = stats['totalStars']
        ratio = total / max(reference, 1)
        print(f'{name[:40]:40s} {reference:6d} {total:6d} {stats["smallStars"]:6d} {stats["mediumStars"]:5d} '
              f'{stats["largeStars"]:5d} {stats["saturatedStars"]:4d} {ratio:6.2f} '
              f'{stats["estimatedNoise"] * 255:9.3f} {stats["wallMs"]:6d} '
              f'{100 * found_share(objects, covered):5.1f}% {mirror["totalStars"]:6d}')
    return 0


if __name__ == '__main__':
    sys.exit(main())
