'use strict';
// The Arcsinh stretch end to end: the self-test, an image sent into the
// viewport cache and previewed at a target size, blocks applied at 8, 16 and
// 32 bits, superseded previews and the refusals, all checked against the
// stretch computed here from its formula.
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadAddon } = require('./helpers/addon.js');

// ---- the stretch, from its formula ----------------------------------------------

const unit = (v) => (v > 0 ? (v < 1 ? v : 1) : 0);  // NaN to 0
const clamp = (v, lo, hi) => Math.max(Math.min(v, hi), lo);

function normalise(s) {
  return {
    stretchStrength: clamp(s.stretchStrength, 0, 100), blackPoint: clamp(s.blackPoint, 0, 242),
    shadowProtection: clamp(s.shadowProtection, 0, 100), highlightProtection: clamp(s.highlightProtection, 0, 100),
    vibrance: clamp(s.vibrance, -100, 100), saturation: clamp(s.saturation, -100, 100),
    outputOpacity: clamp(s.outputOpacity, 0, 100),
  };
}

function stretchParameter(strength) {
  const t = clamp(strength / 100, 0, 1);
  return t <= 1e-9 ? 0 : Math.exp(Math.log(1000) * t) - 1;
}

function softplus(u, k) {
  const z = u * k;
  if (z > 40) return u;
  if (z < -40) return Math.exp(z) / k;
  return Math.log1p(Math.exp(z)) / k;
}

function curve(v, n, s) {
  const x = unit(v);
  if (x <= 0 || x >= 1) return x;
  const base = s > 1e-9 ? Math.asinh(x * s) / Math.asinh(s) : x;
  let lin = base;
  if (s > 1e-9 && x > 0.45) {
    const k0 = Math.asinh(0.45 * s) / Math.asinh(s);
    lin = k0 + (x - 0.45) / 0.55 * (1 - k0);
  }
  const c = clamp(base + n.highlightProtection / 100 * (lin - base), 0, 1);
  const bp = Math.max(Math.min(n.blackPoint / 255, 0.95), 0);
  if (bp <= 1e-9 || c <= 0 || c >= 1) return c;
  const p = clamp(n.shadowProtection / 100, 0, 1);
  const k = (1 - p) * 108 + 12;
  const lo = softplus(-bp, k);
  const toe = (softplus(c - bp, k) - lo) / Math.max(softplus(1 - bp, k) - lo, 1e-12);
  return clamp(Math.max((p * 0.098 * p + 0.002) * c, toe), 0, 1);
}

function boost(rgb, vibrance, saturation) {
  const mx = Math.max(...rgb);
  const mn = Math.min(...rgb);
  if (mx <= 1e-12 || mx - mn <= 1e-12) return rgb;
  const c = clamp((mx - mn) / mx, 0, 1);
  const a = clamp(vibrance / 100, -1, 1);
  const b = clamp(saturation / 100, -1, 1);
  const t = a >= 0 ? a * (1 - c) * (1 - c) + c : (a + 1) * c;
  const u = clamp(b >= 0 ? t + (1 - t) * b : t * (b + 1), 0, 1);
  if (c <= 1e-12 || Math.abs(u - c) <= 1e-12) return rgb;
  return rgb.map((v) => clamp(mx - (mx - v) * (u / c), 0, mx));
}

// Float samples in, float samples out (rounded to single precision, as stored).
function stretch(samples, settings) {
  const n = normalise(settings);
  const s = stretchParameter(n.stretchStrength);
  const out = new Float32Array(samples.length);
  for (let i = 0; i < samples.length; i += 3) {
    const orig = [unit(samples[i]), unit(samples[i + 1]), unit(samples[i + 2])];
    const m = Math.max(...orig);
    const ratio = m > 1e-7 ? curve(m, n, s) / m : 0;
    const boosted = boost(orig.map((v) => unit(v * ratio)), n.vibrance, n.saturation);
    for (let c = 0; c < 3; c++) out[i + c] = unit(orig[c] + (boosted[c] - orig[c]) * (n.outputOpacity / 100));
  }
  return out;
}

// Integer components may differ by one where the two maths libraries round a
// last bit apart right at a half.
function assertWithinOne(got, want, what) {
  assert.equal(got.length, want.length, what);
  let worst = 0;
  for (let i = 0; i < got.length; i++) worst = Math.max(worst, Math.abs(got[i] - want[i]));
  assert.ok(worst <= 1, `${what}: a component is off by ${worst}`);
}

// ---- fixtures ----------------------------------------------------------------------

// RGB8 image of flat 2 x 2 blocks: halving it on block bounds is exact under
// any area interpolation.
function blockImage(width, height) {
  const pixels = new Uint8Array(width * height * 3);
  let seed = 12345;
  const blocks = [];
  for (let b = 0; b < (width / 2) * (height / 2) * 3; b++) {
    seed = (seed * 1103515245 + 12345) >>> 0;
    const u = (seed >>> 8) / (1 << 24);
    blocks.push(Math.floor(u * u * 256));  // crowded at the dark end, where the toe acts
  }
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      const b = ((y >> 1) * (width / 2) + (x >> 1)) * 3;
      for (let c = 0; c < 3; c++) pixels[(y * width + x) * 3 + c] = blocks[b + c];
    }
  }
  return pixels;
}

function sendToViewport(addon, width, height, pixels) {
  const token = addon.arcsinh_viewport_cache_begin(`${width}|${height}`);
  assert.match(token, /^[1-9]\d*$/);
  const half = Math.floor(pixels.length / 2);
  // The first half as an ArrayBuffer, the rest as base64.
  assert.equal(addon.arcsinh_viewport_cache_chunk_buffer(`${token}|0`, pixels.buffer.slice(0, half)), String(half));
  assert.equal(addon.arcsinh_viewport_cache_chunk(`${token}|${half}|${Buffer.from(pixels.subarray(half)).toString('base64')}`),
    String(pixels.length));
  return Number(addon.arcsinh_viewport_cache_commit(token));
}

const SETTINGS = { stretchStrength: 85, blackPoint: 300, shadowProtection: 60, highlightProtection: 40,
  vibrance: 30, saturation: -10, outputOpacity: 90 };

// ---- tests ---------------------------------------------------------------------------

test('the self-test passes', () => {
  const answer = loadAddon().arcsinh_self_test();
  assert.match(answer, /^PASS\|PASS: identity, parallel identity \(\d+ workers\), endpoints, monotonicity, gamut, colour-ratio and colour-boost checks\.\n$/);
});

test('a region of the viewport cache previews at the target size with its diagnostics', async () => {
  const addon = loadAddon();
  const W = 64;
  const H = 48;
  const image = blockImage(W, H);
  const revision = sendToViewport(addon, W, H, image);

  const region = { left: 10, top: 6, right: 50, bottom: 38 };  // 40 x 32, on block bounds
  const tw = 20;
  const th = 16;
  const answer = await addon.preview_arcsinh_async(JSON.stringify({
    generation: revision, regionLeft: region.left, regionTop: region.top, regionRight: region.right,
    regionBottom: region.bottom, targetWidth: tw, targetHeight: th, ...SETTINGS,
  }));
  assert.equal(typeof answer, 'string');
  const fields = answer.split('|');
  assert.equal(fields.length, 4);
  assert.deepEqual(fields.slice(0, 2), [String(tw), String(th)]);

  // The halved region: one block per preview pixel.
  const scaled = new Float32Array(tw * th * 3);
  let inputMaximum = 0;
  let inputMinimum = 1;
  for (let y = 0; y < th; y++) {
    for (let x = 0; x < tw; x++) {
      const from = ((region.top + 2 * y) * W + region.left + 2 * x) * 3;
      let m = 0;
      for (let c = 0; c < 3; c++) {
        scaled[(y * tw + x) * 3 + c] = image[from + c] / 255;
        m = Math.max(m, scaled[(y * tw + x) * 3 + c]);
      }
      inputMaximum = Math.max(inputMaximum, m);
      inputMinimum = Math.min(inputMinimum, m);
    }
  }
  const want = Array.from(stretch(scaled, SETTINGS), (v) => Math.round(v * 255));
  assertWithinOne([...Buffer.from(fields[2], 'base64')], want, 'preview pixels');

  const diagnostics = JSON.parse(Buffer.from(fields[3], 'base64').toString());
  assert.equal(diagnostics.pixelCount, tw * th);
  assert.equal(diagnostics.workerCount, 1);
  assert.ok(Math.abs(diagnostics.inputMaximum - inputMaximum) <= 1e-6);
  assert.ok(Math.abs(diagnostics.inputMinimum - inputMinimum) <= 1e-6);
  assert.ok(Math.abs(diagnostics.stretchParameter - stretchParameter(85)) <= 1e-6);
  assert.deepEqual(diagnostics.settings, { ...SETTINGS, blackPoint: 242 });
  assert.match(Buffer.from(fields[3], 'base64').toString(), /^\{"pixelCount":320,.*"elapsedMs":\d+\.\d{6},"settings":\{/);
});

test('blocks of 8-, 16- and 32-bit components are stretched by both apply functions', async () => {
  const addon = loadAddon();
  const width = 23;
  const height = 9;
  const count = width * height * 3;
  const values16 = new Uint16Array(count);
  for (let i = 0; i < count; i++) values16[i] = i % 5 === 0 ? 65535 - i : (i * 40503) % 65536;
  const floats = Float32Array.from(values16, (v) => v / 65535);
  floats[0] = 1.5;  // out of range and not a number are taken as 1 and 0
  floats[1] = NaN;
  const bytes8 = Uint8Array.from(values16, (v) => v >> 8);

  const blocks = [
    { componentSize: 8, buffer: bytes8.buffer, expect: () => Array.from(stretch(Float32Array.from(bytes8, (v) => v / 255), SETTINGS), (v) => Math.round(v * 255)), read: (b) => [...new Uint8Array(b)] },
    { componentSize: 16, buffer: values16.buffer, expect: () => Array.from(stretch(Float32Array.from(values16, (v) => v / 65535), SETTINGS), (v) => Math.round(v * 65535)), read: (b) => [...new Uint16Array(b)] },
    { componentSize: 32, buffer: floats.buffer, expect: () => stretch(floats, SETTINGS), read: (b) => new Float32Array(b) },
  ];
  for (const block of blocks) {
    const request = { width, height, componentSize: block.componentSize, ...SETTINGS };
    const output = addon.apply_arcsinh_buffer(JSON.stringify(request), block.buffer.slice(0));
    assert.ok(output instanceof ArrayBuffer, output && output.message);
    assert.equal(output.byteLength, block.buffer.byteLength);
    const got = block.read(output);
    const want = block.expect();
    if (block.componentSize === 32) {
      // Also the NaN sample: a NaN answer fails the comparison.
      for (let i = 0; i < count; i++) assert.ok(Math.abs(got[i] - want[i]) <= 1e-6, `32-bit sample ${i}`);
    } else {
      assertWithinOne(got, want, `${block.componentSize}-bit block`);
    }

    const answer = await addon.apply_arcsinh_chunk_async(JSON.stringify({
      ...request, pixelsBase64: Buffer.from(block.buffer).toString('base64'),
    }));
    const fields = answer.split('|');
    assert.deepEqual(fields.slice(0, 3), [String(width), String(height), String(block.componentSize)]);
    assert.ok(Buffer.from(fields[3], 'base64').equals(Buffer.from(output)), `${block.componentSize}-bit base64 answer`);
    const diagnostics = JSON.parse(Buffer.from(fields[4], 'base64').toString());
    assert.equal(diagnostics.pixelCount, width * height);
    assert.equal(diagnostics.settings.blackPoint, 242);
  }
});

test('a newer generation supersedes a preview, and an older one never starts', async () => {
  const addon = loadAddon();
  // Large enough that its preview is still running when the generation moves
  // on (a preview is never scaled up past its source).
  const revision = sendToViewport(addon, 3000, 3000, new Uint8Array(3000 * 3000 * 3).fill(90));
  const g = Number(addon.live_set_preview_generation('')) + 10;
  const request = (cancelGeneration, size) => JSON.stringify({
    generation: revision, cancelGeneration, targetWidth: size, targetHeight: size,
  });

  // A large preview is still running when the generation moves on.
  const running = addon.preview_arcsinh_async(request(g, 3000));
  assert.equal(addon.live_set_preview_generation(String(g + 1)), String(g + 1));
  assert.equal(await running, true);
  assert.equal(await addon.preview_arcsinh_async(request(g, 2)), true);

  const current = await addon.preview_arcsinh_async(request(g + 2, 2));
  assert.match(current, /^2\|2\|[A-Za-z0-9+/=]+\|[A-Za-z0-9+/=]+$/);
  assert.equal(await addon.preview_arcsinh_async(request(g + 1, 2)), true);
});

test('refusals reach the script with their texts', async () => {
  const addon = loadAddon();
  await assert.rejects(addon.preview_arcsinh_async(' {}'),
    (reason) => reason === 'Live Arcsinh failed: Invalid Arcsinh preview payload.');
  await assert.rejects(addon.preview_arcsinh_async('{"generation":0,"sourceCache":"Overview","targetWidth":1,"targetHeight":1}'),
    // "Overview" is not the overview cache: the viewport cache, filled above, answers in that name.
    (reason) => reason === 'Live Arcsinh failed: The Arcsinh Overview source changed before rendering started.');
  await assert.rejects(addon.apply_arcsinh_chunk_async('{"width":2,"height":1,"componentSize":16}'),
    (reason) => reason === 'Arcsinh apply chunk failed: Invalid Arcsinh chunk length. Expected 12 bytes, received 0.');

  const errorOf = (value) => {
    assert.ok(value instanceof Error, `expected an error object, got ${value}`);
    assert.equal(value.code, '-1');
    return value.message;
  };
  assert.equal(errorOf(addon.apply_arcsinh_buffer('{}')), 'Arcsinh buffer apply requires settings and an ArrayBuffer.');
  assert.equal(errorOf(addon.apply_arcsinh_buffer('{}', [1, 2, 3])),
    'Arcsinh buffer apply requires an ArrayBuffer. apply_arcsinh_buffer expects the pixels as an ArrayBuffer, not an array.');
  assert.equal(errorOf(addon.apply_arcsinh_buffer('{"componentSize":24}', new ArrayBuffer(3))),
    'Arcsinh chunks support only 8-, 16- or 32-bit components.');
  assert.equal(errorOf(addon.apply_arcsinh_buffer('{"width":2}', new ArrayBuffer(5))),
    'Invalid Arcsinh chunk length. Expected 6 bytes, received 5.');
});
