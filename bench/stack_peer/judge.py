#!/usr/bin/python3
"""judge.py TRUTHDIR STACK [RESULTLOG] -> one JSON line of figures (ADU of the 16-bit Lights)."""
import sys, json, re, math
import numpy as np, cv2, tifffile
truth = json.load(open(sys.argv[1] + '/truth.json'))
path = sys.argv[2]
logtxt = open(sys.argv[3]).read() if len(sys.argv) > 3 else ''
if path.endswith('.fit'):
    from astropy.io import fits
    d = fits.getdata(path)
    d = np.moveaxis(d, 0, -1) if d.ndim == 3 else d
    d = d[::-1]
    img = d.astype(np.float64) * (65535.0 if d.dtype.kind == 'f' else 1.0)
    dtype = str(d.dtype)
else:
    d = cv2.imread(path, cv2.IMREAD_UNCHANGED); dtype = str(d.dtype)
    if d.ndim == 3: d = d[..., ::-1]
    img = d.astype(np.float64) * {'uint8': 257.0, 'uint16': 1.0}.get(dtype, 65535.0)
if img.ndim == 2: img = img[..., None]
H, W, C = img.shape
lum = img.mean(-1)
stars = np.array(truth['stars']); sig = truth['sigma']
# offset by phase correlation against the truth stars
t = np.zeros((H, W))
for x, y, f in stars:
    xi, yi = int(round(x)), int(round(y))
    if 0 <= xi < W and 0 <= yi < H: t[yi, xi] += f
t = cv2.GaussianBlur(t, (0, 0), sig)
l2 = np.nan_to_num(lum - np.nanmedian(lum))
(ox, oy), _ = cv2.phaseCorrelate(t.astype(np.float32), l2.astype(np.float32))
m = re.search(r'crop = (\d+),(\d+),(\d+),(\d+)', logtxt)
crop = tuple(map(int, m.groups())) if m else (0, 0, W, H)
cx, cy, cw, ch = crop
inside = np.zeros((H, W), bool); inside[cy:cy + ch, cx:cx + cw] = True
black = int((np.all(img == 0, -1) & inside).sum())
# sky mask: away from every star, inside crop, not zero
yy, xx = np.mgrid[0:H, 0:W]
near = np.zeros((H, W), bool)
for x, y, f in stars:
    r = 6 + 3 * max(0, math.log10(f) - 3.3)
    x0, y0 = x + ox, y + oy
    sl = (slice(max(0, int(y0 - r)), min(H, int(y0 + r) + 1)), slice(max(0, int(x0 - r)), min(W, int(x0 + r) + 1)))
    near[sl] |= (xx[sl] - x0) ** 2 + (yy[sl] - y0) ** 2 < r * r
skym = inside & ~near & np.all(img > 0, -1)
# shrink a margin so edge effects do not count
skym[:cy + 8] = False; skym[cy + ch - 8:] = False; skym[:, :cx + 8] = False; skym[:, cx + cw - 8:] = False
skyv = [float(np.median(img[..., c][skym])) for c in range(C)]
def clipped_std(v):
    v = v.astype(np.float64)
    for _ in range(5):
        m, s = v.mean(), v.std(); v = v[np.abs(v - m) < 3.5 * s]
    return float(v.std())
noise = [clipped_std(img[..., c][skym]) for c in range(C)]
ref = truth['sky']
# uniformity: tile medians
tiles = []
for ty in range(4):
    for tx in range(4):
        tm = skym.copy(); tm[:cy + ty * ch // 4] = False; tm[cy + (ty + 1) * ch // 4:] = False
        tm[:, :cx + tx * cw // 4] = False; tm[:, cx + (tx + 1) * cw // 4:] = False
        if tm.sum() > 500: tiles.append([float(np.median(img[..., c][tm])) - ref[c] for c in range(C)])
tiles = np.array(tiles)
# bright isolated stars' flux
ratios = []
pos = stars[:, :2]
for x, y, f in stars:
    if f < 4e4: continue
    d2 = ((pos - [x, y]) ** 2).sum(1); d2 = d2[d2 > 0]
    if d2.min() < 22 ** 2: continue
    x0, y0 = x + ox, y + oy
    if not (cx + 25 < x0 < cx + cw - 25 and cy + 25 < y0 < cy + ch - 25): continue
    r2 = (xx[int(y0) - 20:int(y0) + 21, int(x0) - 20:int(x0) + 21] - x0) ** 2 + (yy[int(y0) - 20:int(y0) + 21, int(x0) - 20:int(x0) + 21] - y0) ** 2
    for c in range(C):
        p = img[int(y0) - 20:int(y0) + 21, int(x0) - 20:int(x0) + 21, c]
        ann = p[(r2 > 12 ** 2) & (r2 < 18 ** 2)]
        ap = r2 < 7 ** 2
        s = p[ap].sum() - np.median(ann) * ap.sum()
        ratios.append(s / (f * truth['color'][c]))
out = {'dtype': dtype, 'size': [W, H], 'offset': [round(ox, 2), round(oy, 2)], 'crop': crop, 'black_in_crop': black,
       'sky_shift': [round(s - r, 1) for s, r in zip(skyv, ref)],
       'sky_tile_range': [[round(float(tiles[:, c].min()), 1), round(float(tiles[:, c].max()), 1)] for c in range(C)] if len(tiles) else None,
       'noise': [round(n, 2) for n in noise], 'flux_ratio': round(float(np.median(ratios)), 4) if ratios else None,
       'nflux': len(ratios)}
nz = float(np.mean(noise))
if 'trail' in truth:
    x0, y0, x1, y1 = truth['trail']; x0 += ox; x1 += ox; y0 += oy; y1 += oy
    dist = np.abs((y1 - y0) * xx - (x1 - x0) * yy + x1 * y0 - y1 * x0) / math.hypot(x1 - x0, y1 - y0)
    tm = (dist < 1.0) & skym
    out['trail_sigma'] = round(float(np.mean([np.median(img[..., c][tm]) - skyv[c] for c in range(C)]) / nz), 3)
hot = [h for L in truth['lights'] for h in L.get('hot', [])]
def residues(points):
    vals = []
    for x, y in points:
        xi, yi = int(round(x + ox)), int(round(y + oy))
        if cx + 2 <= xi < cx + cw - 2 and cy + 2 <= yi < cy + ch - 2 and skym[yi, xi]:
            vals.append(float(np.mean([img[yi, xi, c] - skyv[c] for c in range(C)])) / nz)
    return np.array(vals)
if hot:
    vals = residues(hot)
    out['hot_sigma_mean'] = round(float(np.mean(vals)), 2); out['hot_sigma_max'] = round(float(np.max(vals)), 2)
    # The largest of a few hundred sky pixels is near 3 sigma with no hot
    # pixel at all: the same figure at as many sky points beside them says
    # what the noise alone gives.
    rng = np.random.default_rng(7)
    beside = [(x + rng.choice([-1, 1]) * rng.uniform(15, 40), y + rng.choice([-1, 1]) * rng.uniform(15, 40))
              for x, y in hot]
    plain = residues(beside)
    out['sky_sigma_mean'] = round(float(np.mean(plain)), 2); out['sky_sigma_max'] = round(float(np.max(plain)), 2)
m = re.search(r'outputDepth = (\d+)', logtxt)
if m: out['outputDepth'] = int(m.group(1))
print(json.dumps(out))
