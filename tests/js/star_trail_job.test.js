'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { loadAddon } = require('./helpers/addon.js');
const frames = require('./helpers/frames.js');
const jobs = require('./helpers/jobs.js');

const { random } = frames;

// A 16-bit sky turning 0.4 degrees per frame about a point off the image,
// with noise; `streaks` maps a frame index to the row a 3-px satellite line
// starts on (it climbs one pixel in three). The streaks outshine every star:
// where a streak crosses a star trail the rejection keeps pixels that are not
// clearly brighter than the neighbours' star there. Answers the frames with
// and without the streaks, and the streak pixels.
function makeSequence({ width, height, count, streaks }) {
  const rand = random(11);
  const stars = [];
  for (let k = 0; k < 260; k++) {
    stars.push({ x: -40 + rand() * (width + 80), y: -40 + rand() * (height + 80), peak: 3000 + 20000 * rand() ** 2 });
  }
  const clean = [];
  const withStreaks = [];
  const streakPixels = new Set();
  for (let f = 0; f < count; f++) {
    const noise = random(100 + f);
    const img = new Float64Array(width * height);
    for (let i = 0; i < img.length; i++) {
      img[i] = 2500 + 120 * Math.sqrt(-2 * Math.log(Math.max(noise(), 1e-12))) * Math.cos(2 * Math.PI * noise());
    }
    const angle = (0.4 * f * Math.PI) / 180;
    const cx = -200;
    const cy = 500;
    for (const s of stars) {
      const sx = cx + Math.cos(angle) * (s.x - cx) - Math.sin(angle) * (s.y - cy);
      const sy = cy + Math.sin(angle) * (s.x - cx) + Math.cos(angle) * (s.y - cy);
      for (let y = Math.max(0, Math.round(sy) - 5); y <= Math.min(height - 1, Math.round(sy) + 5); y++) {
        for (let x = Math.max(0, Math.round(sx) - 5); x <= Math.min(width - 1, Math.round(sx) + 5); x++) {
          img[y * width + x] += s.peak * Math.exp(-((x - sx) ** 2 + (y - sy) ** 2) / (2 * 1.3 * 1.3));
        }
      }
    }
    const quantize = (values) => Uint16Array.from(values, (v) => Math.max(0, Math.min(65535, Math.round(v))));
    clean.push(quantize(img));
    if (streaks[f] !== undefined) {
      for (let x = 10; x < width - 10; x++) {
        const yc = streaks[f] + Math.floor(x / 3);
        for (let y = yc - 1; y <= yc + 1; y++) {
          if (y < 0 || y >= height) continue;
          img[y * width + x] += 40000;
          streakPixels.add(y * width + x);
        }
      }
    }
    withStreaks.push(quantize(img));
  }
  return { clean, withStreaks, streakPixels };
}

function lighten(list) {
  const out = Uint16Array.from(list[0]);
  for (const img of list) for (let i = 0; i < out.length; i++) if (img[i] > out[i]) out[i] = img[i];
  return out;
}

test('a Star Trail job runs in the background to the plain Lighten without its two satellite streaks', async (t) => {
  const addon = loadAddon();
  const dir = jobs.scratchDir(t, 'velmora-js-startrail-');
  const width = 320;
  const height = 240;
  const count = 9;
  // One streak in the middle of the sequence, one in its last frame.
  const seq = makeSequence({ width, height, count, streaks: { 4: 40, [count - 1]: 120 } });
  const inputs = jobs.writeTiffFrames(dir, 'frame', width, height, seq.withStreaks);
  const progress = path.join(dir, 'progress.txt');
  const resultLog = path.join(dir, 'result.log');
  const output = path.join(dir, 'trail.tif');
  const jobPath = path.join(dir, 'startrail_job_native.json');
  fs.writeFileSync(jobPath, JSON.stringify({
    type: 'startrail-native-job', inputs, output, progress, resultLog, rejectionMode: 'medium', temporalWindow: 5,
  }));

  const { end, stages } = await jobs.runInBackground(addon, jobPath, progress, 120000);
  assert.equal(end.stage, 'Completed', `ended ${JSON.stringify(end)} after ${stages.join(', ')}`);
  // The plugin opens the output as soon as it reads 100: it must be complete by then.
  const trail = frames.readTiff16(output);
  // The worker writes a provisional log at the start; the runner replaces it.
  let log = await frames.waitForText(resultLog, 10000);
  for (const deadline = Date.now() + 10000; log.startsWith('pending\n') && Date.now() < deadline;) {
    await new Promise((resolve) => setTimeout(resolve, 20));
    log = fs.readFileSync(resultLog, 'utf8');
  }
  assert.match(log, /^Star Trail (shared Standalone core|native job) completed\.\nstatus=success\n/);

  assert.equal(trail.width, width);
  assert.equal(trail.height, height);
  const plain = lighten(seq.withStreaks);
  const clean = lighten(seq.clean);
  // Near a streak: a few pixels of mask growth and interpolation either side.
  const nearStreak = new Uint8Array(width * height);
  for (const i of seq.streakPixels) {
    const x0 = i % width;
    const y0 = (i - x0) / width;
    for (let y = Math.max(0, y0 - 4); y <= Math.min(height - 1, y0 + 4); y++) {
      for (let x = Math.max(0, x0 - 4); x <= Math.min(width - 1, x0 + 4); x++) nearStreak[y * width + x] = 1;
    }
  }
  let away = 0;
  let differentAway = 0;
  for (let i = 0; i < plain.length; i++) {
    if (nearStreak[i]) continue;
    away++;
    if (trail.samples[i] !== plain[i]) differentAway++;
  }
  assert.equal(differentAway, 0, `${differentAway} of ${away} pixels away from the streaks differ from the plain Lighten`);
  // On the streaks the trail holds no more than the other frames gave: each
  // streak is gone, not merely dimmed.
  let above = 0;
  for (const i of seq.streakPixels) if (trail.samples[i] > clean[i]) above++;
  assert.equal(above, 0, `${above} of ${seq.streakPixels.size} streak pixels keep some of a streak`);
});
