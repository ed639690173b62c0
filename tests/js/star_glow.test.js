'use strict';
// Star Glow end to end: the global analysis of a star field in the shared
// live cache, then a preview whose glow only brightens the image.
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadAddon } = require('./helpers/addon.js');

const W = 160;
const H = 120;

function starField() {
  const rgb = new Uint8Array(W * H * 3);
  let s = 9;
  const next = () => ((s = (s * 1103515245 + 12345) >>> 0) >>> 8) / (1 << 24);
  const stars = Array.from({ length: 20 }, () => ({ x: 10 + next() * (W - 20), y: 10 + next() * (H - 20), peak: 0.3 + 0.6 * next() }));
  for (let y = 0; y < H; y++) {
    for (let x = 0; x < W; x++) {
      let v = 0.08 + (next() - 0.5) * 0.01;
      for (const st of stars) v += st.peak * Math.exp(-((x - st.x) ** 2 + (y - st.y) ** 2) / (2 * 1.6 ** 2));
      rgb.fill(Math.round(Math.min(Math.max(v, 0), 1) * 255), (y * W + x) * 3, (y * W + x) * 3 + 3);
    }
  }
  return rgb;
}

test('a global analysis and a Star Glow preview from JavaScript', async () => {
  const addon = loadAddon();
  const rgb = starField();
  const token = addon.live_cache_begin(`${W}|${H}`);
  addon.live_cache_chunk_buffer(`${token}|0`, rgb.slice().buffer);
  const revision = Number(addon.live_cache_commit(token));

  const analysis = await addon.analyze_star_glow_async(JSON.stringify({ generation: revision }));
  const [entries, , log] = analysis.split('|');
  assert.ok(Number(entries) >= 10, analysis);
  assert.match(Buffer.from(log, 'base64').toString(), /^starGlowAuthority = standalone_StarGlowProcessor\n/);

  const answer = await addon.preview_star_glow_async(JSON.stringify({
    generation: revision, targetWidth: W, targetHeight: H, starAmount: 80, glowStrength: 2,
  }));
  const fields = answer.split('|');
  assert.equal(fields.length, 3, answer.slice(0, 200));
  assert.deepEqual([Number(fields[0]), Number(fields[1])], [W, H]);
  const pixels = Buffer.from(fields[2], 'base64');
  let brighter = 0;
  for (let i = 0; i < pixels.length; i++) {
    assert.ok(pixels[i] >= rgb[i], `sample ${i} darkened`);
    if (pixels[i] > rgb[i]) brighter++;
  }
  assert.ok(brighter > 100, `only ${brighter} samples glow`);
  assert.equal(JSON.parse(addon.gpu_last_render_stats()).backend, 'CPU');
});
