'use strict';
// Dynamic Contrast, Milky Way and Orton end to end: each self-test, one
// preview of a document in the shared live cache and one apply, with a few
// pixels checked against the effect computed here from its formulas, and
// every diagnostics text parsed as JSON.
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadAddon } = require('./helpers/addon.js');
const { publish, previewFields } = require('./helpers/live_cache.js');

const unit = (v) => (v > 0 ? (v < 1 ? v : 1) : 0);
const clamp = (v, lo, hi) => Math.max(Math.min(v, hi), lo);
const f32 = Math.fround;
const lum = (r, g, b) => 0.2126 * r + 0.7152 * g + 0.0722 * b;

// A deterministic 8-bit sky: a gradient, a band and speckle.
function skyImage(width, height, seed) {
  const pixels = new Uint8Array(width * height * 3);
  let s = seed >>> 0;
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      s = (s * 1103515245 + 12345) >>> 0;
      const noise = ((s >>> 8) / (1 << 24) - 0.5) * 12;
      const band = 70 * Math.exp(-(((y - height / 2 - 0.2 * (x - width / 2)) / (height / 6)) ** 2));
      const base = 20 + 30 * x / width + band + noise;
      const star = (x * 7 + y * 13) % 97 === 0 ? 150 : 0;
      pixels.set([clamp(Math.round(base * 1.05 + star), 0, 255), clamp(Math.round(base + star), 0, 255),
        clamp(Math.round(base * 0.9 + star), 0, 255)], (y * width + x) * 3);
    }
  }
  return pixels;
}

// ---- Dynamic Contrast from its formulas ------------------------------------------

function equalizeLut(rgb8) {
  const n = rgb8.length / 3;
  const tables = [];
  for (let c = 0; c < 3; c++) {
    const counts = new Array(256).fill(0);
    for (let i = c; i < rgb8.length; i += 3) counts[rgb8[i]]++;
    const first = counts.find((v) => v > 0);
    const table = new Float32Array(256);
    let cumulative = 0;
    for (let i = 0; i < 256; i++) {
      cumulative += counts[i];
      table[i] = n > first ? clamp((cumulative - first) / (n - first), 0, 1) : i / 255;
    }
    tables.push(table);
  }
  return tables;
}

function dynamicContrastPixel(rgb, lut, s) {
  const c0 = rgb.map(unit);
  const t = Math.tan((s.contrast / 100 + 1) * Math.PI / 4);
  const b = s.brightness / 100;
  const c1 = c0.map((c, k) => {
    const v = c * 255;
    const i = Math.floor(v);
    const w = v - i;
    const e = lut[k][i] * (1 - w) + lut[k][Math.min(i + 1, 255)] * w;
    const eq = e * c * 0.35 + c * 0.65;
    const y = b >= 0 ? eq + (1 - eq) * b : eq * (b + 1);
    return clamp(t * (y - 0.5) + 0.5, 0, 1);
  });
  const mx = Math.max(...c1);
  const mn = Math.min(...c1);
  const sat = mx > 1e-8 ? clamp((mx - mn) / mx, 0, 1) : 0;
  const k = Math.max((s.vibrance / 100 * (1 - sat) + 1) * (s.saturation / 100 + 1), 0);
  const l1 = lum(...c1);
  const c2 = c1.map((v) => clamp(l1 + (v - l1) * k, 0, 1));
  const mask = clamp(lum(...c2), 0, 1);
  return c0.map((v, i) => unit(v + s.strength / 50 * (c1[i] + (c2[i] - c1[i]) * mask - v)));
}

const DC = { strength: 75, brightness: 10, contrast: 30, saturation: 25, vibrance: -15 };

test('Dynamic Contrast: self-test, a full-size preview and a 16-bit band apply', async () => {
  const addon = loadAddon();
  assert.equal(addon.dynamic_contrast_self_test(),
    'PASS|identity, equalize LUT, multithreading, gamut, color controls and chunk equivalence passed');

  const W = 40;
  const H = 30;
  const image = skyImage(W, H, 7);
  const revision = publish(addon, W, H, image);
  const lut = equalizeLut(image);
  const preview = previewFields(await addon.preview_dynamic_contrast_async(JSON.stringify({
    generation: revision, targetWidth: W, targetHeight: H, ...DC,
  })));
  assert.deepEqual([preview.width, preview.height], [W, H]);
  for (const p of [0, 37, 611, W * H - 1]) {
    const want = dynamicContrastPixel([...image.subarray(p * 3, p * 3 + 3)].map((v) => f32(v / 255)), lut, DC);
    for (let c = 0; c < 3; c++) {
      assert.ok(Math.abs(preview.pixels[p * 3 + c] - Math.round(want[c] * 255)) <= 1, `preview pixel ${p}`);
    }
  }
  assert.equal(preview.diagnostics.outputPixelCount, W * H);
  assert.equal(preview.diagnostics.strength, 75);

  // A 16-bit document: the LUT comes from its 8-bit copy, the band from its samples.
  const samples = new Uint16Array(W * H * 3);
  for (let i = 0; i < samples.length; i++) samples[i] = image[i] * 257 + (i % 200);
  const rev16 = publish(addon, W, H, samples, 16);
  const lut16 = equalizeLut(Uint8Array.from(samples, (v) => Math.floor((v * 255 + 32767) / 65535)));
  const top = 11;
  const rows = 9;
  const output = await addon.apply_dynamic_contrast_buffer_async(JSON.stringify({
    generation: rev16, width: W, height: rows, sourceTop: top, componentSize: 16, ...DC,
  }));
  assert.ok(output instanceof ArrayBuffer, String(output));
  const got = new Uint16Array(output);
  assert.equal(got.length, W * rows * 3);
  for (const p of [0, 123, W * rows - 1]) {
    const from = (top * W + p) * 3;
    const want = dynamicContrastPixel([...samples.subarray(from, from + 3)].map((v) => f32(v / 65535)), lut16, DC);
    for (let c = 0; c < 3; c++) assert.ok(Math.abs(got[p * 3 + c] - Math.round(want[c] * 65535)) <= 1, `band pixel ${p}`);
  }
  assert.equal(addon.dynamic_contrast_apply_progress(), 1);

  await assert.rejects(addon.apply_dynamic_contrast_buffer_async(JSON.stringify({
    generation: rev16, width: W, height: H - top + 1, sourceTop: top, componentSize: 16,
  })), (reason) => reason === 'Dynamic Contrast Apply failed: The cached Dynamic Contrast source band does not match ' +
    `the document: sourceTop + height is ${H + 1}, past the document's height of ${H}.`);
});

// ---- plane filters, written out directly ---------------------------------------------

// Box average of window 2r + 1 along rows, then columns, edges repeated.
function boxBlur(src, w, h, r) {
  if (r < 1 || w < 2 || h < 2) return Float32Array.from(src);
  const pass = (get, set, n, lines) => {
    for (let l = 0; l < lines; l++) {
      for (let i = 0; i < n; i++) {
        let sum = 0;
        for (let k = -r; k <= r; k++) sum += get(l, clamp(i + k, 0, n - 1));
        set(l, i, sum / (2 * r + 1));
      }
    }
  };
  const mid = new Float32Array(src.length);
  pass((y, x) => src[y * w + x], (y, x, v) => { mid[y * w + x] = v; }, w, h);
  const out = new Float32Array(src.length);
  pass((x, y) => mid[y * w + x], (x, y, v) => { out[y * w + x] = v; }, h, w);
  return out;
}
const doubleBlur = (src, w, h, r) => boxBlur(boxBlur(src, w, h, r), w, h, r);

function maxFilter(src, w, h, r) {
  if (r < 1 || w < 2 || h < 2) return Float32Array.from(src);
  const mid = new Float32Array(src.length);
  const out = new Float32Array(src.length);
  for (let y = 0; y < h; y++) {
    for (let x = 0; x < w; x++) {
      let m = -Infinity;
      for (let k = Math.max(x - r, 0); k <= Math.min(x + r, w - 1); k++) m = Math.max(m, src[y * w + k]);
      mid[y * w + x] = m;
    }
  }
  for (let y = 0; y < h; y++) {
    for (let x = 0; x < w; x++) {
      let m = -Infinity;
      for (let k = Math.max(y - r, 0); k <= Math.min(y + r, h - 1); k++) m = Math.max(m, mid[k * w + x]);
      out[y * w + x] = m;
    }
  }
  return out;
}

const ss = (a, b, x) => { const t = unit((x - a) / (b - a)); return t * t * (3 - 2 * t); };

// ---- Milky Way from its formulas (samplingScale 1, result view) -----------------------

function milkyWay(rgb, w, h, s) {
  const n = w * h;
  const L = new Float32Array(n);
  for (let i = 0; i < n; i++) L[i] = 0.7152 * unit(rgb[3 * i + 1]) + 0.2126 * unit(rgb[3 * i]) + 0.0722 * unit(rgb[3 * i + 2]);
  const sc = s.structureScale;
  const r1 = (f) => Math.max(1, Math.round(f * sc / 100));
  const [B0, B1, B2, B3] = [r1(1), r1(4), r1(11), r1(24)].map((r) => doubleBlur(L, w, h, r));
  const fw = s.fineWeight / 100; const mw = s.mediumWeight / 100; const lw = s.largeWeight / 100;
  const sk = 1 - 0.65 * s.smoothness / 100;
  const thr = s.maskThreshold * 0.0005 + 0.003;
  const half = (s.maskSoftness * 0.0004 + 0.004) * 0.5;
  const lo = Math.max(thr - half, 0); const hi = thr + half;
  const nz = s.noiseSuppression / 100;
  const E = new Float32Array(n); const S = new Float32Array(n);
  for (let i = 0; i < n; i++) {
    const A = f32(L[i] - B0[i]); const F = f32(B0[i] - B1[i]); const M = f32(B1[i] - B2[i]); const G = f32(B2[i] - B3[i]);
    const energy = Math.abs(F) * fw * sk + Math.abs(M) * mw + Math.abs(G) * lw + 0.25 * Math.abs(f32(L[i] - B3[i]));
    const ratio = energy / Math.max(1.6 * Math.abs(A) + energy, 1e-6);
    const gate = lo < hi ? ss(lo, hi, energy) : (energy >= hi ? 1 : 0);
    E[i] = unit((nz * ratio + 1 - nz) * gate);
    const d = Math.max(f32(B0[i] - B3[i]), 0);
    const u1 = ss(0.38, 0.90, L[i]);
    const u2 = ss(0.006, 0.06, Math.max(0.72 * d, Math.max(f32(L[i] - B1[i]), 0)));
    const u3 = ss(0.01, 0.10, d);
    const u4 = ss(0.52, 0.86, B1[i]);
    S[i] = unit(Math.max(Math.max(0.72 * u3 * u4, 0.55 * u1 ** 3), u2 * u1));
  }
  const Ms = doubleBlur(E, w, h, Math.round(s.maskSoftness / 25) + 1);
  const Smax = maxFilter(S, w, h, r1(4));
  const Sblur = doubleBlur(Smax, w, h, r1(12));
  const hp = s.haloProtection / 100;
  const out = new Float32Array(3 * n);
  for (let i = 0; i < n; i++) {
    const P = f32(unit(Math.max(S[i], Math.max(Smax[i] * (0.55 + 0.45 * hp),
      Math.max(hp * ss(0.008, 0.28, Sblur[i]), ss(0.54, 0.86, B2[i]) * ss(0.42, 0.80, L[i]) * (0.35 + 0.45 * hp))))));
    const F = f32(B0[i] - B1[i]); const M = f32(B1[i] - B2[i]); const G = f32(B2[i] - B3[i]);
    const detail = (F * fw * sk + M * mw + G * lw) * (s.enhancementStrength / 100 * 1.8);
    const delta = (f32(L[i] - B3[i]) * (s.localContrast / 100 * 1.15) + detail) * Ms[i] *
      (1 - P * s.starProtection / 100) * (s.blendStrength / 100);
    let gain = L[i] > 1e-6 ? unit(L[i] + delta) / L[i] : 1;
    const px = [rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2]];
    if (gain > 1) {
      const mx = Math.max(...px);
      if (mx * gain > 1) gain = mx > 1e-9 ? 1 / mx : 1;
    }
    for (let c = 0; c < 3; c++) out[3 * i + c] = unit(px[c] * gain);
  }
  return out;
}

// haloProtection 0: the reference above blurs across every edge, as the
// engine does without it; the silhouette-aware base has the engine's own tests.
const MW = { enhancementStrength: 80, localContrast: 40, smoothness: 50, structureScale: 50, fineWeight: 35,
  mediumWeight: 70, largeWeight: 85, noiseSuppression: 65, starProtection: 85, maskThreshold: 18, maskSoftness: 55,
  haloProtection: 0, blendStrength: 100 };

test('Milky Way: self-test, a full-size preview and a 16-bit band apply', async () => {
  const addon = loadAddon();
  assert.match(addon.milky_way_self_test(), /^PASS\|PASS: identity, multi-worker processing \(\d+ workers\), gamut, normalized masks, expanded star\/halo and bright-region protection, halo chunk equivalence and debug-view checks\.\n$/);

  const W = 40;
  const H = 30;
  const image = skyImage(W, H, 19);
  const revision = publish(addon, W, H, image);
  const preview = previewFields(await addon.preview_milky_way_async(JSON.stringify({
    generation: revision, targetWidth: W, targetHeight: H, ...MW,
  })));
  const want = milkyWay(Float32Array.from(image, (v) => v / 255), W, H, MW);
  let worst = 0;
  for (let i = 0; i < want.length; i++) worst = Math.max(worst, Math.abs(preview.pixels[i] - Math.round(want[i] * 255)));
  assert.ok(worst <= 1, `preview pixels differ by ${worst}`);
  assert.ok(preview.pixels.some((v, i) => v !== image[i]), 'the effect changed nothing');
  assert.equal(preview.diagnostics.debugView, 'result');
  assert.equal(preview.diagnostics.haloRows, 2 + 24 + 2 + 12);
  assert.equal(preview.diagnostics.settings.samplingScale, 1);

  // A band whose middle rows are returned.
  const samples = Uint16Array.from(image, (v, i) => v * 257 + (i % 150));
  const output = addon.apply_milky_way_buffer(JSON.stringify({
    width: W, height: H, outputTop: 10, outputHeight: 8, componentSize: 16, ...MW,
  }), samples.slice().buffer);
  assert.ok(output instanceof ArrayBuffer, output && output.message);
  const got = new Uint16Array(output);
  const band = milkyWay(Float32Array.from(samples, (v) => f32(v / 65535)), W, H, MW);
  assert.equal(got.length, W * 8 * 3);
  worst = 0;
  for (let i = 0; i < got.length; i++) worst = Math.max(worst, Math.abs(got[i] - Math.round(band[10 * W * 3 + i] * 65535)));
  assert.ok(worst <= 2, `band samples differ by ${worst}`);

  await assert.rejects(addon.apply_milky_way_chunk_async(JSON.stringify({ width: 2, height: 3, outputTop: 2, outputHeight: 2 })),
    (reason) => reason === 'Milky Way Apply failed: Milky Way output rows exceed the input band.');
});

// ---- Orton from its formulas ------------------------------------------------------------

// Three running box passes of window 2b + 1 per channel, edges repeated.
function ortonBlur(rgb, w, h, radius) {
  if (radius < 1) return Float32Array.from(rgb);
  const b = Math.max(Math.ceil(radius / 3), 1);
  let cur = Float32Array.from(rgb);
  for (let it = 0; it < 3; it++) {
    if (w < 2 || h < 2) continue;
    const mid = new Float32Array(cur.length);
    for (let y = 0; y < h; y++) for (let x = 0; x < w; x++) for (let c = 0; c < 3; c++) {
      let sum = 0;
      for (let k = -b; k <= b; k++) sum += cur[(y * w + clamp(x + k, 0, w - 1)) * 3 + c];
      mid[(y * w + x) * 3 + c] = sum / (2 * b + 1);
    }
    const next = new Float32Array(cur.length);
    for (let y = 0; y < h; y++) for (let x = 0; x < w; x++) for (let c = 0; c < 3; c++) {
      let sum = 0;
      for (let k = -b; k <= b; k++) sum += mid[(clamp(y + k, 0, h - 1) * w + x) * 3 + c];
      next[(y * w + x) * 3 + c] = sum / (2 * b + 1);
    }
    cur = next;
  }
  return cur;
}

function orton(rgb, w, h, s) {
  const radius = Math.max(0, Math.round(s.blurAmount));
  const blurred = ortonBlur(Float32Array.from(rgb, (v) => unit(v) ** 2), w, h, radius);
  const bp = unit(s.blackPoint / 100);
  const k1 = 0.82 * bp;
  const k2 = 0.12 * k1 + 0.1;
  const lo = Math.max(k1 - k2, 0); const hi = Math.min(k1 + k2, 1);
  const soft = ss(0, 0.12, bp);
  const out = new Float32Array(rgb.length);
  for (let i = 0; i < rgb.length; i += 3) {
    const c0 = [0, 1, 2].map((c) => unit(rgb[i + c]));
    const bc = [0, 1, 2].map((c) => unit(blurred[i + c]));
    const gc = bc.map((v, c) => unit(v * (1 - c0[c]) + c0[c]) ** (5 / 3));
    const mx = Math.max(...gc); const mn = Math.min(...gc);
    const sat = mx > 1e-8 ? (mx - mn) / mx : 0;
    const q = ((1 - sat) * s.vibrance / 100 + 1) * (s.saturation / 100 + 1);
    const L = 0.7152 * gc[1] + 0.2126 * gc[0] + 0.0722 * gc[2];
    const Lb = 0.7152 * bc[1] + 0.2126 * bc[0] + 0.0722 * bc[2];
    const m = lo < hi ? ss(lo, hi, Lb) : (Lb >= hi ? 1 : 0);
    const weight = (1 + soft * (m - 1)) * s.glowStrength / 100;
    for (let c = 0; c < 3; c++) out[i + c] = unit(c0[c] + unit(L + (gc[c] - L) * q) * (1 - c0[c]) * weight);
  }
  return out;
}

const ORTON = { blurAmount: 9, blackPoint: 20, glowStrength: 60, saturation: 15, vibrance: -10 };

test('Orton: self-test, a full-size preview, a cached band apply with progress and a base64 chunk', async () => {
  const addon = loadAddon();
  assert.equal(addon.orton_self_test(), 'PASS|identity, interleaved RGB blur equivalence, midtone coverage, ' +
    'soft black-point selectivity, gamut, deterministic glow, colour controls and halo-safe chunk equivalence passed');

  const W = 40;
  const H = 30;
  const image = skyImage(W, H, 23);
  const revision = publish(addon, W, H, image);
  const preview = previewFields(await addon.preview_orton_async(JSON.stringify({
    generation: revision, targetWidth: W, targetHeight: H, ...ORTON,
  })));
  const want = orton(Float32Array.from(image, (v) => f32(v / 255)), W, H, ORTON);
  for (const p of [0, 41, 700, W * H - 1]) {
    for (let c = 0; c < 3; c++) {
      assert.ok(Math.abs(preview.pixels[p * 3 + c] - Math.round(want[p * 3 + c] * 255)) <= 1, `preview pixel ${p}`);
    }
  }
  assert.deepEqual([preview.diagnostics.blurRadius, preview.diagnostics.haloRows], [9, 11]);
  assert.equal(preview.diagnostics.samplingScale, undefined);

  // With settings alone, the band comes from the cached document.
  const output = await addon.apply_orton_buffer_async(JSON.stringify({
    generation: revision, width: W, height: H, sourceTop: 0, componentSize: 8, outputTop: 5, outputHeight: 20, ...ORTON,
  }));
  assert.ok(output instanceof ArrayBuffer, String(output));
  const got = new Uint8Array(output);
  assert.equal(got.length, W * 20 * 3);
  for (const p of [0, 333, W * 20 - 1]) {
    for (let c = 0; c < 3; c++) {
      assert.ok(Math.abs(got[p * 3 + c] - Math.round(want[(5 * W + p) * 3 + c] * 255)) <= 1, `band pixel ${p}`);
    }
  }
  assert.equal(addon.orton_apply_progress(), 1);

  const floats = Float32Array.from(image, (v) => v / 255);
  const answer = await addon.apply_orton_chunk_async(JSON.stringify({
    width: W, height: H, componentSize: 32, ...ORTON, pixelsBase64: Buffer.from(floats.buffer).toString('base64'),
  }));
  const fields = answer.split('|');
  assert.deepEqual(fields.slice(0, 3), [String(W), String(H), '32']);
  const glow = new Float32Array(new Uint8Array(Buffer.from(fields[3], 'base64')).buffer);
  const exact = orton(floats, W, H, ORTON);
  for (let i = 0; i < glow.length; i += 97) assert.ok(Math.abs(glow[i] - exact[i]) <= 1e-5, `float sample ${i}`);
  assert.equal(JSON.parse(Buffer.from(fields[4], 'base64').toString()).outputPixelCount, W * H);

  // The band is loaded before the apply's thread starts: its refusal is the call's error value.
  const stale = addon.apply_orton_buffer_async(JSON.stringify({ generation: 0, width: W, height: 2 }));
  assert.ok(stale instanceof Error);
  assert.equal(stale.message, 'The cached Orton source generation is unavailable or stale.');
});
