'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { loadAddon } = require('./helpers/addon.js');
const frames = require('./helpers/frames.js');
const jobs = require('./helpers/jobs.js');

// A skyline against a turning sky, 16-bit gray: a ridge with conifers whose
// tips end in single pixels, a 3 px pole and a tower with a lit window, all
// darker than the sky but the window. Positions are in frame 0's sky.
const W = 480;
const H = 320;
const COUNT = 6;
const POLE = { x: 240, y: -700 };
const STEP_DEG = 0.25;
const SKY = 3000;
const NOISE = 150;

const ridge = (x) => H * (0.64 + 0.05 * Math.sin((2.6 * Math.PI * x) / W) + 0.015 * Math.sin((9.4 * Math.PI * x) / W + 1));

// What the fixed foreground shows at (x, y), or null for sky.
function groundAt(x, y) {
  const r = ridge(x);
  if (y >= r) return 1200 + 300 * Math.sin(x / 5) * Math.cos(y / 4);
  for (const share of [0.1, 0.16, 0.2, 0.52, 0.58]) {
    const cx = Math.round(share * W);
    const tall = H * 0.12;
    if (y >= r - tall && Math.abs(x - cx) <= (0.03 * W * (y - r + tall)) / tall) return 1000 + 200 * Math.cos(y / 3);
  }
  const poleLeft = Math.round(0.36 * W);
  if (x >= poleLeft && x < poleLeft + 3 && y >= r - 0.3 * H) return 800;
  const towerLeft = Math.round(0.76 * W);
  const towerTop = Math.round(r - 0.2 * H);
  if (x >= towerLeft && x < towerLeft + 24 && y >= towerTop) {
    return x >= towerLeft + 8 && x < towerLeft + 16 && y >= towerTop + 10 && y < towerTop + 18 ? 30000 : 1700;
  }
  return null;
}

function rotated(star, k) {
  const a = (k * STEP_DEG * Math.PI) / 180;
  const dx = star.x - POLE.x;
  const dy = star.y - POLE.y;
  return { x: POLE.x + Math.cos(a) * dx - Math.sin(a) * dy, y: POLE.y + Math.sin(a) * dx + Math.cos(a) * dy };
}

function renderFrames() {
  const rand = frames.random(23);
  const stars = [];
  for (let i = 0; i < 1000; i++) stars.push({ x: -60 + rand() * (W + 120), y: rand() * H, peak: 3000 + 40000 * rand() ** 2 });
  const ground = new Float64Array(W * H).fill(NaN);
  for (let y = 0; y < H; y++) for (let x = 0; x < W; x++) ground[y * W + x] = groundAt(x, y) ?? NaN;
  const sigma = 1.2;
  return Array.from({ length: COUNT }, (_, k) => {
    const img = new Float64Array(W * H).fill(SKY);
    for (const star of stars) {
      const p = rotated(star, k);
      for (let y = Math.max(0, Math.floor(p.y - 5)); y <= Math.min(H - 1, Math.ceil(p.y + 5)); y++) {
        for (let x = Math.max(0, Math.floor(p.x - 5)); x <= Math.min(W - 1, Math.ceil(p.x + 5)); x++) {
          img[y * W + x] += star.peak * Math.exp(-((x - p.x) ** 2 + (y - p.y) ** 2) / (2 * sigma * sigma));
        }
      }
    }
    const noise = frames.random(700 + k);
    const out = new Uint16Array(W * H);
    for (let i = 0; i < out.length; i++) {
      const value = Number.isNaN(ground[i]) ? img[i] : ground[i];
      const g = Math.sqrt(-2 * Math.log(Math.max(noise(), 1e-12))) * Math.cos(2 * Math.PI * noise());
      out[i] = Math.max(0, Math.min(65535, Math.round(value + NOISE * g)));
    }
    return out;
  });
}

// Per pixel, whether the mask calls it sky, and for sky pixels within
// `reach` of the foreground their Euclidean distance to it (else Infinity).
function skylineGeometry(reach) {
  const sky = new Uint8Array(W * H);
  for (let y = 0; y < H; y++) for (let x = 0; x < W; x++) sky[y * W + x] = groundAt(x, y) === null ? 1 : 0;
  const distance = new Float64Array(W * H).fill(Infinity);
  const r = Math.ceil(reach);
  for (let y = 0; y < H; y++) {
    for (let x = 0; x < W; x++) {
      if (sky[y * W + x]) continue;
      // Only foreground pixels that touch the sky can be nearest to it.
      let edge = false;
      for (let dy = -1; dy <= 1 && !edge; dy++) {
        for (let dx = -1; dx <= 1; dx++) {
          const u = x + dx;
          const v = y + dy;
          if (u >= 0 && v >= 0 && u < W && v < H && sky[v * W + u]) edge = true;
        }
      }
      if (!edge) continue;
      for (let v = Math.max(0, y - r); v <= Math.min(H - 1, y + r); v++) {
        for (let u = Math.max(0, x - r); u <= Math.min(W - 1, x + r); u++) {
          if (!sky[v * W + u]) continue;
          const d = Math.hypot(u - x, v - y);
          if (d < distance[v * W + u]) distance[v * W + u] = d;
        }
      }
    }
  }
  return { sky, distance };
}

async function runSkylineJob(t, rendered, settings) {
  const addon = loadAddon();
  const dir = jobs.scratchDir(t, 'velmora-js-skyline-');
  const inputs = jobs.writeTiffFrames(dir, 'frame', W, H, rendered);
  const mask = path.join(dir, 'sky_mask.png');
  const gray = new Uint8Array(W * H);
  for (let y = 0; y < H; y++) for (let x = 0; x < W; x++) gray[y * W + x] = groundAt(x, y) === null ? 255 : 0;
  frames.writePng8(mask, W, H, gray);
  const out = (name) => path.join(dir, name);
  const job = out('skyblend_job_native.json');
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
    ...settings,
  }));
  const { end, stages } = await jobs.runInBackground(addon, job, out('progress.txt'), 120000);
  const log = await frames.waitForText(out('result.log'), 10000);
  assert.equal(end.stage, 'Completed', `ended ${JSON.stringify(end)} after ${stages.join(', ')}\n${log}`);
  assert.match(log, /^Zav Overe shared Standalone core completed\.\n/);
  return {
    log,
    sky: frames.readTiff16(out('sky.tif')).samples,
    foreground: frames.readTiff16(out('foreground.tif')).samples,
    blend: frames.readTiff16(out('blend.tif')).samples,
  };
}

// Defaults (feather 18, overlap 4) and a narrow feather: every foreground
// pixel of the written blend is the written foreground stack, the pole and
// the tree tips too; sky beyond feather + 2 px of the foreground is the sky
// stack; between, the blend dips below neither stack and the sky stack stays
// at the sky.
test('a landscape job keeps a thin skyline whole and feathers inside the sky', async (t) => {
  const rendered = renderFrames();
  for (const { settings, feather } of [{ settings: {}, feather: 18 }, { settings: { featherPx: 2 }, feather: 2 }]) {
    const run = await runSkylineJob(t, rendered, settings);
    assert.ok(run.log.includes(`\nmaskFeatherPx = ${feather}\n`), run.log);
    const { sky, distance } = skylineGeometry(feather + 2);
    const poleLeft = Math.round(0.36 * W);
    let poleSum = 0;
    let poleCount = 0;
    let mixedForeground = 0;
    let mixedSky = 0;
    let dips = 0;
    let ramp = 0;
    for (let y = 0; y < H; y++) {
      for (let x = 0; x < W; x++) {
        const i = y * W + x;
        const b = run.blend[i];
        if (!sky[i]) {
          if (b !== run.foreground[i]) mixedForeground++;
          if (x >= poleLeft && x < poleLeft + 3 && y < ridge(x) - 2) {
            poleSum += b;
            poleCount++;
          }
        } else if (distance[i] > feather + 2) {
          if (b !== run.sky[i]) mixedSky++;
        } else {
          ramp++;
          if (b < Math.min(run.foreground[i], run.sky[i]) || run.sky[i] < SKY - 5 * NOISE) dips++;
        }
      }
    }
    const name = `feather ${feather}`;
    assert.equal(mixedForeground, 0, `${name}: ${mixedForeground} foreground pixels differ from the foreground stack`);
    assert.equal(mixedSky, 0, `${name}: ${mixedSky} sky pixels past the ramp differ from the sky stack`);
    assert.ok(ramp > 2 * W, `${name}: ${ramp} ramp pixels`);
    assert.equal(dips, 0, `${name}: ${dips} ramp pixels below both stacks or a dark sky stack`);
    // The pole is its own dark grey, not the sky: six frames of noise 150.
    assert.ok(poleCount > 3 * 80, `${poleCount} pole pixels`);
    assert.ok(Math.abs(poleSum / poleCount - 800) < 40, `${name}: the pole averages ${(poleSum / poleCount).toFixed(0)}`);
  }
});
