#!/usr/bin/python3
"""16-bit Lights with known truth: stars (Gaussian, known flux), per-channel sky,
per-Light shift/rotation, sky colour changes, a one-Light trail, hot pixels."""
import argparse, json, os, math
import numpy as np, tifffile
from scipy.special import erf

p = argparse.ArgumentParser()
p.add_argument('out'); p.add_argument('--n', type=int, default=5)
p.add_argument('--w', type=int, default=1200); p.add_argument('--h', type=int, default=800)
p.add_argument('--rgb', action='store_true'); p.add_argument('--seed', type=int, default=1)
p.add_argument('--shift', type=float, default=6.0); p.add_argument('--rot', type=float, default=0.0)
p.add_argument('--skyshift', default='')  # e.g. "4-7:500,-300,200"
p.add_argument('--trail', type=int, default=0)  # 1-based Light with a trail, 0 none
p.add_argument('--trailamp', type=float, default=2000.0)
p.add_argument('--hot', type=int, default=0)
p.add_argument('--noise', type=float, default=60.0)
p.add_argument('--aligned', action='store_true')
p.add_argument('--nstars', type=int, default=400)
a = p.parse_args()
rng = np.random.default_rng(a.seed)
C = 3 if a.rgb else 1
sky = np.array([3000.0, 3400.0, 2700.0][:C]) if a.rgb else np.array([3000.0])
color = np.array([1.0, 1.05, 0.9][:C]) if a.rgb else np.array([1.0])
sig = 1.6
xs = rng.uniform(20, a.w - 20, a.nstars); ys = rng.uniform(20, a.h - 20, a.nstars)
flux = 10 ** rng.uniform(3.3, 5.6, a.nstars)  # total ADU per channel (x colour)
os.makedirs(a.out, exist_ok=True)
yy, xx = np.mgrid[0:a.h, 0:a.w]
def render(px, py):
    img = np.zeros((a.h, a.w))
    s2 = math.sqrt(2) * sig
    for x, y, f in zip(px, py, flux):
        x0, x1 = int(max(0, x - 8)), int(min(a.w, x + 9)); y0, y1 = int(max(0, y - 8)), int(min(a.h, y + 9))
        if x0 >= x1 or y0 >= y1: continue
        gx = 0.5 * (erf((np.arange(x0, x1) + 0.5 - x) / s2) - erf((np.arange(x0, x1) - 0.5 - x) / s2))
        gy = 0.5 * (erf((np.arange(y0, y1) + 0.5 - y) / s2) - erf((np.arange(y0, y1) - 0.5 - y) / s2))
        img[y0:y1, x0:x1] += f * np.outer(gy, gx)
    return img
skyshift = {}
if a.skyshift:
    rngs, vals = a.skyshift.split(':'); lo, hi = map(int, rngs.split('-'))
    v = [float(t) for t in vals.split(',')]
    for k in range(lo, hi + 1): skyshift[k] = np.array(v[:C])
truth = {'w': a.w, 'h': a.h, 'channels': C, 'sky': sky.tolist(), 'color': color.tolist(), 'sigma': sig,
         'stars': [[float(x), float(y), float(f)] for x, y, f in zip(xs, ys, flux)], 'lights': []}
cx, cy = a.w / 2, a.h / 2
for k in range(1, a.n + 1):
    if k == 1 or a.aligned: dx = dy = th = 0.0
    else:
        dx, dy = rng.uniform(-a.shift, a.shift, 2); th = math.radians(a.rot) * (k - 1) / max(a.n - 1, 1)
    if a.aligned and k > 1: dx, dy = rng.uniform(-0.01, 0.01, 2)
    # Light coords = R(th) (ref - c) + c + d
    c, s = math.cos(th), math.sin(th)
    px = c * (xs - cx) - s * (ys - cy) + cx + dx; py = s * (xs - cx) + c * (ys - cy) + cy + dy
    base = render(px, py)
    planes = []
    hot = []
    common = rng.normal(0, a.noise * 0.8, (a.h, a.w))  # debayered planes share much of their noise
    for ch in range(C):
        sk = sky[ch] + (skyshift[k][ch] if k in skyshift else 0.0)
        own = rng.normal(0, a.noise * 0.6, (a.h, a.w)) if C == 3 else 0.0
        img = sk + color[ch] * base + (common + own if C == 3 else rng.normal(0, a.noise, (a.h, a.w)))
        planes.append(img)
    if a.trail == k:
        # a line across the Light, 2 px wide
        x0, y0, x1, y1 = 0, a.h * 0.2, a.w, a.h * 0.75
        d = np.abs((y1 - y0) * xx - (x1 - x0) * yy + x1 * y0 - y1 * x0) / math.hypot(x1 - x0, y1 - y0)
        prof = a.trailamp * np.exp(-0.5 * (d / 1.0) ** 2)
        for ch in range(C): planes[ch] += prof
        # in reference coords for the judge: inverse transform of two end points
        def inv(x, y):
            x, y = x - cx - dx, y - cy - dy
            return [c * x + s * y + cx, -s * x + c * y + cy]
        truth['trail'] = inv(x0, y0) + inv(x1, y1)
    if a.hot:
        hx = rng.integers(5, a.w - 5, a.hot); hy = rng.integers(5, a.h - 5, a.hot)
        for ch in range(C): planes[ch][hy, hx] = 60000
        def inv(x, y):
            x, y = x - cx - dx, y - cy - dy
            return [c * x + s * y + cx, -s * x + c * y + cy]
        hot = [inv(float(x), float(y)) for x, y in zip(hx, hy)]
    truth['lights'].append({'dx': dx, 'dy': dy, 'theta': th, 'hot': hot})
    img = np.stack(planes, -1) if C == 3 else planes[0]
    img = np.clip(np.round(img), 0, 65535).astype(np.uint16)
    tifffile.imwrite(os.path.join(a.out, 'light_%02d.tif' % k), img, photometric='rgb' if C == 3 else 'minisblack')
json.dump(truth, open(os.path.join(a.out, 'truth.json'), 'w'))
