'use strict';
// Stacks the light_*.tif of one folder with the add-on's stack job and prints
// the result log.   node stack.js LIGHTDIR OUTDIR [key=value ...]
const fs = require('node:fs');
const path = require('node:path');
const { loadAddon } = require(path.join(__dirname, '..', '..', 'tests', 'js', 'helpers', 'addon.js'));

const [lightDir, outDir, ...pairs] = process.argv.slice(2);
if (!lightDir || !outDir) {
  console.error('usage: node stack.js LIGHTDIR OUTDIR [key=value ...]');
  process.exit(64);
}
fs.mkdirSync(outDir, { recursive: true });
const lights = fs.readdirSync(lightDir).filter((f) => /^light_.*\.tif$/.test(f)).sort().map((f) => path.join(lightDir, f));
const progress = path.join(outDir, 'progress.txt');
const log = path.join(outDir, 'result.log');
for (const p of [progress, log]) fs.rmSync(p, { force: true });
const keys = { method: 'auto' };
for (const t of pairs) { const i = t.indexOf('='); keys[t.slice(0, i)] = t.slice(i + 1); }
const lines = Object.entries(keys).map(([k, v]) => `${k} = ${v}`);
lines.push(`output = ${path.join(outDir, 'stack.tif')}`, `progress = ${progress}`, `resultLog = ${log}`,
  ...lights.map((f) => `input = ${f}`));
const job = path.join(outDir, 'stack_job.txt');
fs.writeFileSync(job, lines.join('\n') + '\n');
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
