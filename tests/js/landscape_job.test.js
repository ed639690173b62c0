'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { loadAddon } = require('./helpers/addon.js');
const frames = require('./helpers/frames.js');
const jobs = require('./helpers/jobs.js');

// A fixed-camera night: stars turning about a pole above the frame over a
// fixed, textured foreground below a wavy horizon; 16-bit gray, own noise
// per frame. Positions are in frame 0's sky.
const W = 600;
const H = 400;
const COUNT = 6;
const POLE = { x: 300, y: -900 };
const STEP_DEG = 0.25;
const SKY = 3000;
const NOISE = 150;

function random(seed) {
  let s = seed >>> 0;
  return () => ((s = (Math.imul(s, 1664525) + 1013904223) >>> 0) / 4294967296);
}

function gaussian(rand) {
  return Math.sqrt(-2 * Math.log(Math.max(rand(), 1e-12))) * Math.cos(2 * Math.PI * rand());
}

const horizon = (x) => H * 0.62 + 12 * Math.sin(x / 45);
const isSky = (x, y) => y < horizon(x);
const foreground = (x, y) => 9000 + 1500 * Math.sin(x / 9) * Math.cos(y / 7);

function rotated(star, k) {
  const a = (k * STEP_DEG * Math.PI) / 180;
  const dx = star.x - POLE.x;
  const dy = star.y - POLE.y;
  return { x: POLE.x + Math.cos(a) * dx - Math.sin(a) * dy, y: POLE.y + Math.sin(a) * dx + Math.cos(a) * dy };
}

function makeStars() {
  const rand = random(11);
  const stars = [];
  for (let i = 0; i < 900; i++) {
    stars.push({ x: -60 + rand() * (W + 120), y: rand() * H * 0.62, peak: 3000 + 40000 * rand() ** 2 });
  }
  return stars;
}

function renderFrame(stars, k) {
  const img = new Float64Array(W * H);
  for (let y = 0; y < H; y++) for (let x = 0; x < W; x++) img[y * W + x] = isSky(x, y) ? SKY : foreground(x, y);
  const sigma = 1.2;
  for (const star of stars) {
    const p = rotated(star, k);
    for (let y = Math.max(0, Math.floor(p.y - 5)); y <= Math.min(H - 1, Math.ceil(p.y + 5)); y++) {
      for (let x = Math.max(0, Math.floor(p.x - 5)); x <= Math.min(W - 1, Math.ceil(p.x + 5)); x++) {
        if (isSky(x, y)) img[y * W + x] += star.peak * Math.exp(-((x - p.x) ** 2 + (y - p.y) ** 2) / (2 * sigma * sigma));
      }
    }
  }
  const rand = random(500 + k);
  const out = new Uint16Array(W * H);
  for (let i = 0; i < out.length; i++) out[i] = Math.max(0, Math.min(65535, Math.round(img[i] + NOISE * gaussian(rand))));
  return out;
}

function writeMask(file, scale) {
  const w = W / scale;
  const h = H / scale;
  const gray = new Uint8Array(w * h);
  for (let y = 0; y < h; y++) for (let x = 0; x < w; x++) gray[y * w + x] = isSky(x * scale, y * scale) ? 255 : 0;
  frames.writePng8(file, w, h, gray);
}

// Peak above the local sky: the 3 x 3 maximum less the median of a ring.
function starContrast(get, x, y) {
  let peak = 0;
  for (let dy = -1; dy <= 1; dy++) for (let dx = -1; dx <= 1; dx++) peak = Math.max(peak, get(x + dx, y + dy));
  const ring = [];
  for (let a = 0; a < 16; a++) {
    ring.push(get(Math.round(x + 7 * Math.cos(a * Math.PI / 8)), Math.round(y + 7 * Math.sin(a * Math.PI / 8))));
  }
  ring.sort((p, q) => p - q);
  return peak - ring[8];
}

async function runJob(t, { maskScale }) {
  const addon = loadAddon();
  const dir = jobs.scratchDir(t, 'velmora-js-landscape-');
  const stars = makeStars();
  const rendered = Array.from({ length: COUNT }, (_, k) => renderFrame(stars, k));
  const inputs = jobs.writeTiffFrames(dir, 'frame', W, H, rendered);
  const mask = path.join(dir, 'sky_mask.png');
  writeMask(mask, maskScale);
  const out = (name) => path.join(dir, name);
  const job = path.join(dir, 'skyblend_job_native.json');
  fs.writeFileSync(job, JSON.stringify({
    type: 'skyblend-native-job',
    inputs: inputs.map((p) => ({ path: p })),
    referencePath: inputs[0],
    skyMaskPath: mask,
    outputs: { sky: out('sky.tif'), foreground: out('foreground.tif'), blend: out('blend.tif') },
    progress: out('progress.txt'),
    resultLog: out('result.log'),
    cancelRequest: out('cancel.txt'),
    stackMethod: 'auto',
  }));

  const { end, stages } = await jobs.runInBackground(addon, job, out('progress.txt'), 120000);
  const log = await frames.waitForText(out('result.log'), 10000);
  assert.equal(end.stage, 'Completed', `ended ${JSON.stringify(end)} after ${stages.join(', ')}\n${log}`);
  return { rendered, stars, log, blend: frames.readTiff16(out('blend.tif')) };
}

// The blend of either road: stars sharp in the sky where the anchor frame has
// them, the foreground equal to the frames' mean, and no dark band where the
// two meet. `anchor` is the frame the sky was registered onto; `crop` where
// the blend sits in the frames.
function checkBlend({ rendered, stars, blend }, anchor, crop) {
  assert.equal(blend.width, crop.w);
  assert.equal(blend.height, crop.h);
  const inside = (x, y) => x >= crop.x + 20 && x < crop.x + crop.w - 20 && y >= crop.y + 20 && y < crop.y + crop.h - 20;
  const blendAt = (x, y) => blend.samples[(y - crop.y) * blend.width + (x - crop.x)];
  const anchorAt = (x, y) => rendered[anchor][y * W + x];

  const ratios = [];
  for (const star of stars) {
    const p = rotated(star, anchor);
    const x = Math.round(p.x);
    const y = Math.round(p.y);
    if (star.peak < 15000 || !inside(x, y) || y > horizon(x) - 30) continue;
    ratios.push(starContrast(blendAt, x, y) / starContrast(anchorAt, x, y));
  }
  ratios.sort((a, b) => a - b);
  assert.ok(ratios.length > 40, `${ratios.length} bright stars measured`);
  // Registered, a star keeps most of its peak; frames left unaligned would
  // spread it over the 30 px it turns through.
  const median = ratios[ratios.length >> 1];
  assert.ok(median > 0.7, `median star contrast ${median.toFixed(2)} of the anchor frame's`);

  let diff = 0;
  let n = 0;
  for (let y = crop.y; y < crop.y + crop.h; y += 2) {
    for (let x = crop.x; x < crop.x + crop.w; x += 2) {
      if (y < horizon(x) + 30) continue;
      let mean = 0;
      for (const frame of rendered) mean += frame[y * W + x];
      diff += Math.abs(blendAt(x, y) - mean / rendered.length);
      n++;
    }
  }
  assert.ok(n > 5000, `${n} foreground pixels`);
  // Six frames of noise 150 average to 61; clipping moves the mean far less.
  assert.ok(diff / n < 25, `foreground differs from the frames' mean by ${(diff / n).toFixed(1)} on average`);

  for (let d = -20; d <= 20; d++) {
    let sum = 0;
    let count = 0;
    for (let x = crop.x + 20; x < crop.x + crop.w - 20; x++) {
      const y = Math.round(horizon(x)) + d;
      if (y < crop.y || y >= crop.y + crop.h) continue;
      sum += blendAt(x, y);
      count++;
    }
    assert.ok(sum / count > SKY * 0.9, `row ${d} from the horizon averages ${(sum / count).toFixed(0)}`);
  }
}

test('a landscape job runs on the shared engine and blends a sharp sky over the foreground', async (t) => {
  const run = await runJob(t, { maskScale: 1 });
  assert.match(run.log, /^Zav Overe shared Standalone core completed\.\nlandscapeAuthority = /);
  assert.ok(run.log.includes('\ninputs = 6\n'), run.log);
  checkBlend(run, 0, { x: 0, y: 0, w: W, h: H });
});

test('a landscape job the engine declines (a half-size mask) blends on the OpenCV road', async (t) => {
  const run = await runJob(t, { maskScale: 2 });
  assert.match(run.log,
    /^sharedCoreFallback = sky mask dimensions do not match the reference\nZav Overe Native completed\.\ninputs = 6\n/);
  assert.ok(run.log.includes('Reference-canvas sky stack success.\n'), run.log);
  assert.ok(run.log.includes('skyRegistrationUsedFrames = 6 / 6\n'), run.log);
  const rect = /autoCoverageCropRect = x=(\d+), y=(\d+), w=(\d+), h=(\d+)/.exec(run.log);
  assert.ok(rect, run.log);
  const [x, y, w, h] = rect.slice(1).map(Number);
  // The sky was registered onto the middle of the six frames.
  checkBlend(run, 3, { x, y, w, h });
});
