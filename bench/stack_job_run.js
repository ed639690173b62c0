'use strict';
// Runs one stack job on every TIFF of a folder and prints one JSON line: the
// job's wall seconds from my_start_job_background to its last progress line,
// and each progress line with the milliseconds at which it was first seen
// (the file is read every 20 ms), the resident memory of this process then
// (the add-on runs in it) and its peak so far, in MiB, to say where the time
// and the memory went; `peakMiB` is the process's peak at the end.
//   node stack_job_run.js LIGHTDIR OUTDIR [KEY=VALUE ...]   (method=auto unless given)
const fs = require('node:fs');
const path = require('node:path');
const { loadAddon } = require(path.join(__dirname, '..', 'tests', 'js', 'helpers', 'addon.js'));
const { writeStackJob } = require('./stack_job_file.js');

const [lightDir, outDir, ...pairs] = process.argv.slice(2);
if (!lightDir || !outDir) {
  console.error('usage: node stack_job_run.js LIGHTDIR OUTDIR [KEY=VALUE ...]');
  process.exit(64);
}
const { job, lights, progress, log } = writeStackJob(lightDir, outDir, pairs, /\.tiff?$/i);

const addon = loadAddon();
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
(async () => {
  const started = process.hrtime.bigint();
  const ms = () => Number(process.hrtime.bigint() - started) / 1e6;
  if (addon.my_start_job_background(job) !== true) throw new Error('the job did not start');
  const trace = [];
  let text = '';
  let last = '';
  while (!/^percent=100\n/.test(text)) {
    await sleep(20);
    text = fs.existsSync(progress) ? fs.readFileSync(progress, 'utf8') : '';
    const detail = (text.match(/^detail=(.*)$/m) || [])[1] || '';
    const line = `${(text.match(/^percent=(\d+)/) || [])[1]} ${detail}`;
    const mib = Math.round(process.memoryUsage.rss() / 1048576);
    const peak = Math.round(process.resourceUsage().maxRSS / 1024);
    if (text && line !== last) trace.push([Math.round(ms()), mib, peak, line]);
    last = line;
    if (ms() > 1800000) throw new Error('no end after 30 minutes');
  }
  const seconds = ms() / 1000;
  let result = '';
  for (let i = 0; i < 100 && !result; i++) {
    result = fs.existsSync(log) ? fs.readFileSync(log, 'utf8') : '';
    if (!result) await sleep(50);
  }
  const stacked = (result.match(/^stackedLights = (.*)$/m) || [])[1] || '';
  const dropped = result.split('\n').filter((l) => l.startsWith('droppedLight'));
  const peakMiB = Math.round(process.resourceUsage().maxRSS / 1024);
  console.log(JSON.stringify({ lights: lights.length, seconds, peakMiB, stacked, dropped, trace }));
  process.exit(0);
})().catch((e) => { console.error(e.message); process.exit(1); });
