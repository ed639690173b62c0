'use strict';
// The road every background-job test takes: a scratch folder, the input
// frames written into it, the job started and followed to its end.
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const frames = require('./frames.js');

// A fresh folder under the system's temporary one, removed when the test ends.
function scratchDir(t, prefix) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// Writes each 16-bit frame as `<stem>_<k>.tif` (k from 1) in dir; answers the paths in order.
function writeTiffFrames(dir, stem, width, height, list) {
  return list.map((samples, k) => {
    const file = path.join(dir, `${stem}_${k + 1}.tif`);
    frames.writeTiff16(file, width, height, samples);
    return file;
  });
}

// Starts the job file in the background and follows its progress file to
// 100: answers the last progress and the stages seen, in order.
async function runInBackground(addon, jobPath, progress, timeoutMs) {
  assert.equal(addon.my_start_job_background(jobPath), true);
  const stages = [];
  const end = await frames.followProgress(progress, (percent, stage) => {
    if (stages.at(-1) !== stage) stages.push(stage);
  }, timeoutMs);
  return { end, stages };
}

module.exports = { scratchDir, writeTiffFrames, runInBackground };
