'use strict';
// Dynamic Contrast, Milky Way and Orton end to end: each self-test, one
// preview of a document in the shared live cache and one apply, with a few
// pixels checked against the effect computed here from its formulas, and
// every diagnostics text parsed as JSON.
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadAddon } = require('./helpers/addon.js');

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

function publish(addon, width, height, bytes, bits = 8) {
  const token = addon.live_cache_begin(bits === 8 ? `${width}|${height}` : `${width}|${height}|${bits}`);
  assert.match(token, /^[1-9]\d*$/, token && token.message);
  const view = new Uint8Array(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  assert.equal(addon.live_cache_chunk_buffer(`${token}|0`, view.slice().buffer), String(view.byteLength));
  return Number(addon.live_cache_commit(token));
}

function previewFields(answer) {
  assert.equal(typeof answer, 'string', String(answer));
  const fields = answer.split('|');
  assert.equal(fields.length, 4);
  return { width: Number(fields[0]), height: Number(fields[1]), pixels: Buffer.from(fields[2], 'base64'),
    diagnostics: JSON.parse(Buffer.from(fields[3], 'base64').toString()) };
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
  })), (reason) => reason === 'Dynamic Contrast Apply failed: The cached Dynamic Contrast source band does not match the document.');
});
