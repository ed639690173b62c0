'use strict';
// Stacks the light_*.tif of one folder with the add-on's stack job and prints
// the result log.   node stack.js LIGHTDIR OUTDIR [key=value ...]
const fs = require('node:fs');
const path = require('node:path');
const { loadAddon } = require(path.join(__dirname, '..', '..', 'tests', 'js', 'helpers', 'addon.js'));
const { writeStackJob } = require('../stack_job_file.js');

const [lightDir, outDir, ...pairs] = process.argv.slice(2);
if (!lightDir || !outDir) {
  console.error('usage: node stack.js LIGHTDIR OUTDIR [key=value ...]');
  process.exit(64);
}
const { job, progress, log } = writeStackJob(lightDir, outDir, pairs, /^light_.*\.tif$/);
const addon = loadAddon();
(async () => {
  if (addon.my_start_job_background(job) !== true) { console.error('the job did not start'); process.exit(1); }
  const started = Date.now();
  let text = '';
  while (!/^percent=100\n/.test(text)) {
    await new Promise((r) => setTimeout(r, 100));
    text = fs.existsSync(progress) ? fs.readFileSync(progress, 'utf8') : '';
    if (Date.now() - started > 900000) { console.error('timed out'); process.exit(2); }
  }
  let result = '';
  for (let i = 0; i < 100 && !(result = fs.existsSync(log) ? fs.readFileSync(log, 'utf8') : ''); i++) {
    await new Promise((r) => setTimeout(r, 50));
  }
  process.stdout.write(result);
  process.exit(0);
})();
