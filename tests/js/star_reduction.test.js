'use strict';
// Star Reduction and Analyze Stars end to end: the self-test, one Analyze
// Stars preview, one Star Reduction preview (with a GPU attempt that falls
// back) and a 16-bit apply in bands on a generated star field; star cores
// shrink and the sky away from the stars keeps its values.
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadAddon } = require('./helpers/addon.js');
const { publish, previewFields } = require('./helpers/live_cache.js');

const W = 200;
const H = 150;

// A noisy sky with Gaussian stars at known places; values in [0, 1].
function starField(seed) {
  const stars = [];
  let s = seed >>> 0;
  const next = () => ((s = (s * 1103515245 + 12345) >>> 0) >>> 8) / (1 << 24);
  for (let i = 0; i < 24; i++) {
    stars.push({ x: 12 + next() * (W - 24), y: 12 + next() * (H - 24), peak: 0.25 + 0.6 * next(), sigma: 1.1 + next() });
  }
  const values = new Float64Array(W * H);
  for (let y = 0; y < H; y++) {
    for (let x = 0; x < W; x++) {
      let v = 0.08 + (next() - 0.5) * 0.012;
      for (const st of stars) v += st.peak * Math.exp(-((x - st.x) ** 2 + (y - st.y) ** 2) / (2 * st.sigma ** 2));
      values[y * W + x] = Math.min(Math.max(v, 0), 1);
    }
  }
  return { stars, values };
}

const nearestStar = (stars, x, y) => Math.min(...stars.map((st) => Math.hypot(st.x - x, st.y - y)));

test('the Star Reduction self-test joins the engine and detector reports', () => {
  const answer = loadAddon().star_reduction_self_test();
  assert.equal(typeof answer, 'string');
  assert.match(answer, /^PASS\|reduction=identity, adaptive class response, .* passed; detection=.+/);
});

test('Analyze Stars, a Star Reduction preview and an apply on a star field', async () => {
  const addon = loadAddon();
  const { stars, values } = starField(5);
  const rgb = Uint8Array.from({ length: W * H * 3 }, (_, i) => Math.round(values[Math.floor(i / 3)] * 255));
  const revision = publish(addon, W, H, rgb, 8);
  const base = { generation: revision, targetWidth: W, targetHeight: H, reduction: 80, smallReduction: 80, mediumReduction: 80 };

  const analyzed = previewFields(await addon.preview_analyze_stars_async(JSON.stringify({ ...base, debugView: 'detectionMask' })));
  assert.deepEqual([analyzed.width, analyzed.height], [W, H]);
  assert.ok(analyzed.diagnostics.totalStars >= 18, JSON.stringify(analyzed.diagnostics));

  const preview = previewFields(await addon.preview_star_reduction_async(JSON.stringify({
    ...base, processingDevice: 'gpu', requestId: 41,
  })));
  assert.equal(addon.star_reduction_preview_progress(), 1);
  const stats = JSON.parse(addon.gpu_last_render_stats());
  assert.equal(stats.backend, 'CPU');
  assert.equal(stats.status, 'fallback');
  assert.equal(stats.requestId, 41);
  // The fallback says why the GPU failed.
  assert.match(stats.error, /^D3D12 Star Reduction failed; CPU fallback completed\. \S/);
  assert.ok(preview.diagnostics.selectedStarCount >= 15, JSON.stringify(preview.diagnostics));

  let shrunk = 0;
  for (const st of stars) {
    const p = (Math.round(st.y) * W + Math.round(st.x)) * 3 + 1;
    assert.ok(preview.pixels[p] <= rgb[p], `star at ${st.x},${st.y} brightened`);
    if (preview.pixels[p] < rgb[p] - 3) shrunk++;
  }
  assert.ok(shrunk >= 15, `only ${shrunk} star cores were reduced`);
  for (let y = 0; y < H; y++) {
    for (let x = 0; x < W; x++) {
      if (nearestStar(stars, x, y) > 10) assert.equal(preview.pixels[(y * W + x) * 3], rgb[(y * W + x) * 3], `sky at ${x},${y}`);
    }
  }

  await assert.rejects(addon.preview_star_reduction_async(JSON.stringify({ ...base, processingDevice: 'gpu', allowCpuFallback: false })),
    (reason) => reason === 'Star Reduction failed: No compatible hardware D3D12 adapter was found.');

  const samples = Uint16Array.from({ length: W * H * 3 }, (_, i) => Math.round(values[Math.floor(i / 3)] * 65535));
  const rev16 = publish(addon, W, H, samples, 16);
  // The document applied in three bands: progress runs once over all of
  // them, never falling back, and stands at each band's last row after it.
  const top = 20;
  const rows = 60;
  const readings = [];
  let output;
  for (const [sourceTop, height] of [[0, top], [top, rows], [top + rows, H - top - rows]]) {
    const poll = setInterval(() => readings.push(addon.star_reduction_apply_progress()), 1);
    const band = await addon.apply_star_reduction_buffer_async(JSON.stringify({
      ...base, generation: rev16, width: W, height, sourceTop, componentSize: 16,
    }));
    clearInterval(poll);
    readings.push(addon.star_reduction_apply_progress());
    assert.equal(readings.at(-1), Math.round(((sourceTop + height) / H) * 1000) / 1000);
    if (sourceTop === top) output = band;
  }
  assert.ok(readings.every((value, i) => i === 0 || value >= readings[i - 1]), readings.join(' '));
  assert.ok(output instanceof ArrayBuffer, String(output));
  const got = new Uint16Array(output);
  assert.equal(got.length, W * rows * 3);
  let reduced = 0;
  for (let y = top; y < top + rows; y++) {
    for (let x = 0; x < W; x++) {
      const i = ((y - top) * W + x) * 3;
      const source = samples[(y * W + x) * 3];
      assert.ok(got[i] <= source, `apply brightened ${x},${y}`);
      if (nearestStar(stars, x, y) > 10) assert.equal(got[i], source, `apply changed the sky at ${x},${y}`);
      else if (got[i] < source - 500) reduced++;
    }
  }
  assert.ok(reduced > 20, `only ${reduced} star pixels were reduced`);
});
