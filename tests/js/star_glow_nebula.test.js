'use strict';
// Star Glow on a generated, stretched 16-bit emission-nebula frame with the
// truth of every star: the glow a star gets should have the star's colour,
// not the sky's complement, in a 600 x 400 preview at 100 % and in the job
// that applies it to the whole frame.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { loadAddon } = require('./helpers/addon.js');
const { publish } = require('./helpers/live_cache.js');
const { nebulaField } = require('./helpers/nebula_field.js');
const jobs = require('./helpers/jobs.js');
const { tiffRgb } = require('./helpers/frames.js');

const W = 1500;
const H = 1000;
const glowSettings = { starAmount: 80, glowStrength: 2 };

// Chromaticity away from grey: (r - g, (r + g) / 2 - b) over r + g + b.
function chroma([r, g, b]) {
  const s = r + g + b;
  return [(r - g) / s, ((r + g) / 2 - b) / s];
}

function angleBetween([u1, v1], [u2, v2]) {
  const d = Math.abs(Math.atan2(v1, u1) - Math.atan2(v2, u2));
  return (Math.min(d, 2 * Math.PI - d) * 180) / Math.PI;
}

const median = (v) => { const s = [...v].sort((a, b) => a - b); return s.length ? s[Math.floor(s.length / 2)] : NaN; };

// The glow one star adds, summed per channel over the disc of radius 8
// around it; `added(x, y)` answers the added RGB at pixel (x, y).
function glowOf(star, added, width, height) {
  const sum = [0, 0, 0];
  for (let y = Math.max(Math.round(star.y) - 8, 0); y <= Math.min(Math.round(star.y) + 8, height - 1); y++) {
    for (let x = Math.max(Math.round(star.x) - 8, 0); x <= Math.min(Math.round(star.x) + 8, width - 1); x++) {
      if (Math.hypot(x - star.x, y - star.y) > 8) continue;
      const a = added(x, y);
      for (let c = 0; c < 3; c++) sum[c] += a[c];
    }
  }
  return sum;
}

// Stars whose glow is their own: bright enough to glow, no brighter-than-a-
// fifth neighbour within 24 pixels, inside `inside`. Classed by their colour.
function judgedStars(field, inside) {
  return field.stars.filter((s) => s.peak >= 0.05 && inside(s) &&
    !field.stars.some((o) => o !== s && o.peak > 0.2 * s.peak && Math.hypot(o.x - s.x, o.y - s.y) < 24))
    .map((s) => ({ ...s, neutral: Math.abs(s.r - s.b) < 0.25 }));
}

// White and warm-white stars glow near grey; blue and orange ones in their
// own hue. Judged on the median of each group, which a neighbour's light
// under one star cannot move.
function judge(label, stars, added, width, height) {
  const neutral = [];
  const hue = [];
  for (const s of stars) {
    const sum = glowOf(s, added, width, height);
    if (sum[0] + sum[1] + sum[2] < 1) continue;  // too little glow to have a colour
    const c = chroma(sum);
    if (s.neutral) neutral.push(Math.hypot(c[0], c[1]));
    else hue.push(angleBetween(c, chroma([s.r, s.g, s.b])));
  }
  assert.ok(neutral.length >= 10 && hue.length >= 5, `${label}: ${neutral.length} neutral and ${hue.length} coloured glows`);
  assert.ok(median(neutral) <= 0.06, `${label}: white and warm glows lie ${median(neutral)} from grey`);
  assert.ok(median(hue) <= 30, `${label}: coloured glows lie ${median(hue)} degrees off their star's hue`);
}

test('Star Glow gives each star of a nebula frame a glow of its own colour, in the preview', async () => {
  const addon = loadAddon();
  const { samples, field } = nebulaField(W, H);
  const generation = publish(addon, W, H, samples, 16);
  await addon.analyze_star_glow_async(JSON.stringify({ generation }));
  const region = { regionLeft: 300, regionTop: 200, regionRight: 1200, regionBottom: 800 };
  const [w, h] = [region.regionRight - region.regionLeft, region.regionBottom - region.regionTop];
  const preview = async (settings) => {
    const answer = await addon.preview_star_glow_async(JSON.stringify({
      ...region, ...settings, generation, targetWidth: w, targetHeight: h, processingDevice: 'cpu',
    }));
    const fields = answer.split('|');
    assert.deepEqual([Number(fields[0]), Number(fields[1])], [w, h]);
    return Buffer.from(fields[2], 'base64');
  };
  const base = await preview({ ...glowSettings, glowStrength: 0 });
  const glowing = await preview(glowSettings);
  const added = (x, y) => {
    const i = (y * w + x) * 3;
    return [glowing[i] - base[i], glowing[i + 1] - base[i + 1], glowing[i + 2] - base[i + 2]];
  };
  const inside = (s) => s.x > region.regionLeft + 10 && s.x < region.regionRight - 10 &&
    s.y > region.regionTop + 10 && s.y < region.regionBottom - 10;
  const stars = judgedStars(field, inside).map((s) => ({ ...s, x: s.x - region.regionLeft, y: s.y - region.regionTop }));
  judge('preview', stars, added, w, h);
});

// A binary 16-bit PPM: "P6", width, height, 65535, then big-endian samples.
function readPpm16(file) {
  const bytes = fs.readFileSync(file);
  const head = bytes.subarray(0, 64).toString('latin1').match(/^P6\s+(\d+)\s+(\d+)\s+(\d+)\s/);
  assert.ok(head, 'the output is a binary PPM');
  assert.equal(Number(head[3]), 65535);
  const [width, height] = [Number(head[1]), Number(head[2])];
  const samples = new Uint16Array(width * height * 3);
  for (let i = 0; i < samples.length; i++) samples[i] = bytes.readUInt16BE(head[0].length + i * 2);
  return { width, height, samples };
}

test('Star Glow gives each star of a nebula frame a glow of its own colour, in the job', async (t) => {
  const addon = loadAddon();
  const { samples, field } = nebulaField(W, H);
  const dir = jobs.scratchDir(t, 'velmora-js-glow-nebula-');
  const input = path.join(dir, 'input.tif');
  fs.writeFileSync(input, tiffRgb(W, H, samples));
  const output = path.join(dir, 'glow.ppm');
  const progress = path.join(dir, 'progress.txt');
  const job = path.join(dir, 'star_glow_job_native_1.json');
  fs.writeFileSync(job, JSON.stringify({
    type: 'star-glow-native-job', inputPath: input, outputPath: output, progress, resultLog: path.join(dir, 'result.log'),
    ...glowSettings, outputMode: 'glowOnly',
  }));
  const { end } = await jobs.runInBackground(addon, job, progress, 120000);
  assert.equal(end.stage, 'Completed', JSON.stringify(end));
  const glow = readPpm16(output);
  assert.deepEqual([glow.width, glow.height], [W, H]);
  const added = (x, y) => {
    const i = (y * W + x) * 3;
    return [glow.samples[i] / 257, glow.samples[i + 1] / 257, glow.samples[i + 2] / 257];
  };
  judge('job', judgedStars(field, (s) => s.x > 10 && s.x < W - 10 && s.y > 10 && s.y < H - 10), added, W, H);
});
