'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { loadAddon } = require('./helpers/addon.js');
const frames = require('./helpers/frames.js');
const jobs = require('./helpers/jobs.js');

test('a stack job of 16-bit TIFF Lights runs in the background to a cleaner stack without the streak', async (t) => {
  const addon = loadAddon();
  const dir = jobs.scratchDir(t, 'velmora-js-stack-');
  const width = 640;
  const height = 480;
  const noise = 600;
  const { truth, lights } = frames.makeLights({ width, height, count: 8, stars: 3000, noise, streakIndex: 3, seed: 5 });
  const inputs = jobs.writeTiffFrames(dir, 'light', width, height, lights);
  const progress = path.join(dir, 'progress.txt');
  const resultLog = path.join(dir, 'result.log');
  const output = path.join(dir, 'stack.tif');
  const jobPath = path.join(dir, 'stack_job.txt');
  fs.writeFileSync(jobPath, [
    '# stack job', 'method = auto', `output=${output}`, `progress=${progress}`, `resultLog=${resultLog}`,
    ...inputs.map((file) => `input=${file}`), '',
  ].join('\n'));

  const { end, stages } = await jobs.runInBackground(addon, jobPath, progress, 120000);
  assert.equal(end.stage, 'Completed', `ended ${JSON.stringify(end)} after ${stages.join(', ')}`);

  const log = await frames.waitForText(resultLog, 10000);
  const lines = log.split('\n');
  // The shared engine stacks these Lights itself: no fallback to the OpenCV road.
  assert.ok(log.startsWith('Duskpile shared Standalone stack completed.\n'), log);
  assert.ok(lines.includes('stackAuthority = standalone_StackingEngine'), log);
  assert.ok(lines.includes('inputs = 8'), log);
  assert.ok(lines.includes('validRegistrations = 8'), log);
  assert.ok(!log.includes('sharedCoreFallback'), log);

  const stack = frames.readTiff16(output);
  assert.ok(stack.width >= width && stack.height >= height, `${stack.width}x${stack.height}`);
  // The log says what was made: auto chose the clipped average for eight
  // Lights, and the crop leaves out every sample no Light covered (written 0).
  assert.ok(lines.includes('stackedLights = 8 of 8'), log);
  assert.ok(lines.includes('integrationMethod = average-sigma-clip'), log);
  const crop = lines.find((line) => /^crop = \d+,\d+,\d+,\d+$/.test(line));
  assert.ok(crop, log);
  const [cx, cy, cw, ch] = crop.slice('crop = '.length).split(',').map(Number);
  assert.ok(cx + cw <= stack.width && cy + ch <= stack.height && cw * ch >= 0.8 * width * height, crop);
  let uncovered = 0;
  for (let y = cy; y < cy + ch; y++) {
    for (let x = cx; x < cx + cw; x++) uncovered += stack.samples[y * stack.width + x] === 0 ? 1 : 0;
  }
  assert.equal(uncovered, 0, crop);
  // Find where the reference (light 1) sits on the canvas: the offset with
  // the least difference from the truth.
  // Sky pixels only: on the stars, resampling and sub-pixel registration
  // errors outweigh the noise.
  const sky = (x, y) => truth[y * width + x] < 3000 + 30;
  const inner = (fn) => {
    let sum = 0;
    let n = 0;
    for (let y = 30; y < height - 30; y += 2) {
      for (let x = 30; x < width - 30; x += 2) {
        if (!sky(x, y)) continue;
        sum += fn(x, y);
        n++;
      }
    }
    return sum / n;
  };
  let best = null;
  for (let oy = 0; oy <= stack.height - height; oy++) {
    for (let ox = 0; ox <= stack.width - width; ox++) {
      const rms = Math.sqrt(inner((x, y) => (stack.samples[(y + oy) * stack.width + x + ox] - truth[y * width + x]) ** 2));
      if (!best || rms < best.rms) best = { ox, oy, rms };
    }
  }
  const single = Math.sqrt(inner((x, y) => (lights[0][y * width + x] - truth[y * width + x]) ** 2));
  // Eight frames: the noise falls well below the single frame's (about 1/sqrt(8)
  // less what clipping and resampling keep).
  assert.ok(best.rms < single * 0.6, `stack rms ${best.rms.toFixed(1)} vs single ${single.toFixed(1)}`);
  // The streak (20000 above the sky in one frame of eight) is gone: left in,
  // it would raise its pixels by about 2500 on average.
  const streak = frames.streakPixels(width, height, 3);
  let residue = 0;
  let counted = 0;
  for (const [x, y] of streak) {
    const xi = Math.round(x);
    const yi = Math.round(y);
    if (!sky(xi, yi)) continue;
    residue += stack.samples[(yi + best.oy) * stack.width + xi + best.ox] - truth[yi * width + xi];
    counted++;
  }
  assert.ok(counted > 20, `${counted} streak pixels on the sky`);
  residue /= counted;
  assert.ok(Math.abs(residue) < 400, `streak residue ${residue.toFixed(1)}`);
});
