#!/usr/bin/python3
"""Milky Way on landscapes: the rim over a skyline, the ground below it, and the band's own enhancement.

Usage: milky_way_skyline.py SCENE [SCENE ...] [--settings JSON ...] [--png DIR] [--save DIR] [--against DIR]
Each SCENE is a folder written by the outside scenes' `gen_scenes.py landscape` (frame_01.tif, sky_mask.png);
the scenes stay outside the project. The first frame gets a midtones stretch that puts its sky at 22 % of
full scale and goes to the add-on as a 16-bit document, applied whole (one band). Per scene and settings:
- sky: the mean change, in 8-bit levels of the channel mean, d px above the skyline (d = 1, 5, 8, 15, 30, and
  the largest over 1-15), over columns whose skyline has open sky above it (no tree, pole or tower within
  25 columns and 60 rows: the far sky; a pole's or a tree's top counts), for the hills' ridge and apart for
  the tower's flat roof; and the largest over 1-15 again over the columns with no star in the 20 px above;
- ground: the lowest mean change over the 12 rows below the skyline, same columns;
- band: the mean absolute change of sky pixels 100 px or more from any foreground (the enhancement a
  photographer runs the effect for), and the apply's wall time.
--save DIR keeps each output; --against DIR (outputs kept by another build) adds the largest difference between
the two builds' outputs (16-bit units), over the whole frame and 100 px or more from any foreground. --png DIR writes the skyline around the pole and
the tower at 200 % (input and output side by side). VELMORA_ADDON picks the add-on build (default: the
release build of this checkout). Needs python3 with numpy, OpenCV and tifffile.
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile

import cv2
import numpy as np
import tifffile

HERE = os.path.dirname(os.path.abspath(__file__))
FAR_COLUMNS = 25
FAR_ROWS = 60
BAND_DISTANCE = 100


def stretched(frame, sky):
    lum = frame.mean(axis=2)[sky]
    level = float(np.median(lum))
    sigma = 1.4826 * float(np.median(np.abs(lum - level)))
    black = max(level - 2.8 * sigma, 0.0)
    x = np.clip((frame - black) / max(1.0 - black, 1e-9), 0.0, 1.0)
    s = (level - black) / max(1.0 - black, 1e-9)
    target = 0.22
    m = s * (target - 1.0) / (2.0 * s * target - s - target)
    return (m - 1.0) * x / ((2.0 * m - 1.0) * x - m)


def apply(rgb16, settings):
    h, w, _ = rgb16.shape
    with tempfile.TemporaryDirectory() as scratch:
        raw_in = os.path.join(scratch, 'in.rgb16')
        raw_out = os.path.join(scratch, 'out.rgb16')
        rgb16.astype('<u2').tofile(raw_in)
        run = subprocess.run(['node', os.path.join(HERE, 'milky_way_apply.js'), raw_in, str(w), str(h), raw_out,
                              json.dumps(settings)], capture_output=True, text=True, check=False)
        if run.returncode != 0:
            sys.exit(f'milky_way_apply.js failed: {run.stderr.strip()}')
        out = np.fromfile(raw_out, dtype='<u2').reshape(h, w, 3)
    return out, json.loads(run.stdout)['wallMs']


def far_skyline(sky, exclude=()):
    """Columns whose skyline has open sky above it, and each one's first foreground row; columns within
    FAR_COLUMNS of an excluded span (x0, x1) are left out."""
    h, w = sky.shape
    ground = ~sky
    top = np.where(ground.any(axis=0), ground.argmax(axis=0), h)
    columns = []
    for x in range(FAR_COLUMNS, w - FAR_COLUMNS):
        r = int(top[x])
        if r - FAR_ROWS < 0 or r >= h - 12:
            continue
        if any(x0 - FAR_COLUMNS <= x <= x1 + FAR_COLUMNS for x0, x1 in exclude):
            continue
        window = sky[r - FAR_ROWS:r, x - FAR_COLUMNS:x + FAR_COLUMNS + 1]
        below = ground[r:r + 12, x]
        if window.all() and below.all():
            columns.append((x, r))
    return columns


def levels(before, after):
    return (after.astype(np.float64).mean(axis=2) - before.astype(np.float64).mean(axis=2)) / 65535.0 * 255.0


def rim(change, columns, source):
    xs = np.array([c[0] for c in columns])
    rs = np.array([c[1] for c in columns])
    above = {d: float(change[rs - d, xs].mean()) for d in range(1, 31)}
    below = {d: float(change[rs + d - 1, xs].mean()) for d in range(1, 13)}
    # A star in the strip above a short skyline (a roof) outweighs any rim in the mean, and the effect
    # brightens stars everywhere: the same figure over the columns whose 1-15 px strip holds no star.
    lum = source.astype(np.float64).mean(axis=2) / 65535.0 * 255.0
    strip = np.stack([lum[rs - d, xs] for d in range(1, 21)])
    starless = strip.max(axis=0) <= np.median(strip) + 8.0
    clear = {d: float(change[rs[starless] - d, xs[starless]].mean()) for d in range(1, 16)} if starless.any() else {}
    return {
        'columns': len(columns),
        'sky': {d: round(above[d], 2) for d in (1, 5, 8, 15, 30)},
        'skyMax1to15': round(max(above[d] for d in range(1, 16)), 2),
        'starlessColumns': int(starless.sum()),
        'skyMax1to15Starless': round(max(clear.values()), 2) if clear else None,
        'groundMin1to12': round(min(below.values()), 2),
    }


def measure(source, out, sky, ridge, roof):
    change = levels(source, out)
    far = cv2.distanceTransform((sky * 255).astype(np.uint8), cv2.DIST_L2, 5) >= BAND_DISTANCE
    figures = {'ridge': rim(change, ridge, source)}
    if roof:
        figures['towerRoof'] = rim(change, roof, source)
    figures['bandMeanAbs'] = round(float(np.abs(change[far]).mean()), 3)
    return figures, far


def crops(meta, h, w):
    objects = meta.get('objects', {})
    pole = objects.get('pole')
    tower = objects.get('tower')
    out = []
    for name, obj in (('pole', pole), ('tower', tower)):
        if not obj:
            continue
        cx = int((obj['x0'] + obj['x1']) / 2)
        cy = int(obj.get('ridge', obj['top'] + 120))
        x0 = min(max(cx - 150, 0), w - 300)
        y0 = min(max(cy - 110, 0), h - 150)
        out.append((name, x0, y0))
    return out


def to8(rgb16):
    return cv2.cvtColor(np.round(rgb16 / 257.0).astype(np.uint8), cv2.COLOR_RGB2BGR)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument('scenes', nargs='+')
    parser.add_argument('--settings', action='append', default=None,
                        help='settings JSON (repeatable; default: the defaults and 80/60)')
    parser.add_argument('--png')
    parser.add_argument('--save')
    parser.add_argument('--against')
    args = parser.parse_args()
    settings_list = args.settings or ['{}', '{"enhancementStrength":80,"localContrast":60}']
    for scene in args.scenes:
        if not os.path.exists(os.path.join(scene, 'frame_01.tif')):
            sys.exit(f'{scene} holds no landscape scene (frame_01.tif): write one with gen_scenes.py landscape')
        frame = tifffile.imread(os.path.join(scene, 'frame_01.tif')).astype(np.float64) / 65535.0
        sky = cv2.imread(os.path.join(scene, 'sky_mask.png'), cv2.IMREAD_GRAYSCALE) > 127
        with open(os.path.join(scene, 'meta.json'), encoding='utf-8') as f:
            meta = json.load(f)
        source = np.round(np.clip(stretched(frame, sky), 0, 1) * 65535).astype(np.uint16)
        # The hills' ridge, and apart from it the tower's flat roof (a silhouette against the far sky too).
        tower = meta.get('objects', {}).get('tower')
        spans = [(tower['x0'], tower['x1'])] if tower else []
        ridge = far_skyline(sky, spans)
        roof = [(x, r) for x, r in far_skyline(sky) if tower and tower['x0'] + 3 <= x < tower['x1'] - 3]
        tag = os.path.basename(os.path.normpath(scene))
        for index, text in enumerate(settings_list):
            out, wall = apply(source, json.loads(text))
            figures, far = measure(source, out, sky, ridge, roof)
            figures.update({'scene': tag, 'settings': json.loads(text), 'wallMs': round(wall)})
            name = f'{tag}-{index}'
            if args.save:
                os.makedirs(args.save, exist_ok=True)
                np.save(os.path.join(args.save, name + '.npy'), out)
            if args.against:
                other = np.load(os.path.join(args.against, name + '.npy'))
                between = np.abs(other.astype(np.int64) - out.astype(np.int64)).max(axis=2)
                figures['maxAgainst16'] = int(between.max())
                figures['bandMaxAgainst16'] = int(between[far].max())
            if args.png:
                os.makedirs(args.png, exist_ok=True)
                for where, x0, y0 in crops(meta, *sky.shape):
                    pair = np.concatenate([to8(source[y0:y0 + 150, x0:x0 + 300]), to8(out[y0:y0 + 150, x0:x0 + 300])],
                                          axis=1)
                    big = cv2.resize(pair, None, fx=2, fy=2, interpolation=cv2.INTER_NEAREST)
                    cv2.imwrite(os.path.join(args.png, f'{name}-{where}.png'), big)
            print(json.dumps(figures), flush=True)


if __name__ == '__main__':
    main()
