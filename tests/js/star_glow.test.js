'use strict';
// Star Glow end to end: the global analysis of a star field in the shared
// live cache, then a preview whose glow only brightens the image.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { loadAddon } = require('./helpers/addon.js');
const jobs = require('./helpers/jobs.js');
const { tiffRgb } = require('./helpers/frames.js');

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

test('a Star Glow job runs in the background from JavaScript', async (t) => {
  const addon = loadAddon();
  const dir = jobs.scratchDir(t, 'velmora-js-glow-');
  const input = path.join(dir, 'input.tif');
  fs.writeFileSync(input, tiffRgb(W, H, starField()));
  const job = path.join(dir, 'star_glow_job_native_1.json');
  const progress = path.join(dir, 'progress.txt');
  const log = path.join(dir, 'result.log');
  const output = path.join(dir, 'out.tif');
  fs.writeFileSync(job, JSON.stringify({
    type: 'star-glow-native-job', inputPath: input, outputPath: output, progress, resultLog: log,
    starAmount: 80, glowStrength: 2, outputMode: 'final',
  }));
  assert.equal(addon.my_start_job_background(job), true);
  const deadline = Date.now() + 60000;
  let text = '';
  while (Date.now() < deadline) {
    text = fs.existsSync(progress) ? fs.readFileSync(progress, 'utf8') : '';
    if (/^percent=100\n/.test(text)) break;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  assert.match(text, /^percent=100\nstage=Completed\n/, text);
  let written = '';
  while (Date.now() < deadline && !written.endsWith('status = success\n')) {
    written = fs.readFileSync(log, 'utf8');
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
  assert.match(written, /^Native Star Glow result\.\n/);
  assert.match(written, /starGlowAdapterMode = composite\n/);
  assert.match(written, /canvas = 160 x 120\n[\s\S]*write = success\n/);
  const head = fs.readFileSync(output).subarray(0, 4);
  assert.ok(head.equals(Buffer.from([0x49, 0x49, 0x2a, 0x00])) || head.equals(Buffer.from([0x4d, 0x4d, 0x00, 0x2a])),
    'the output is a TIFF');
});
