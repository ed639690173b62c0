'use strict';
// Writes the stack job file of the benchmark scripts: every light of LIGHTDIR
// that `pattern` accepts (sorted by name), method auto unless KEY=VALUE pairs
// say otherwise, and the output, progress and result-log paths in OUTDIR
// (the last two removed first so that a stale file is never read).
const fs = require('node:fs');
const path = require('node:path');

function writeStackJob(lightDir, outDir, pairs, pattern) {
  fs.mkdirSync(outDir, { recursive: true });
  const lights = fs.readdirSync(lightDir).filter((f) => pattern.test(f)).sort().map((f) => path.join(lightDir, f));
  const progress = path.join(outDir, 'progress.txt');
  const log = path.join(outDir, 'result.log');
  for (const p of [progress, log]) fs.rmSync(p, { force: true });
  const keys = { method: 'auto' };
  for (const t of pairs) keys[t.slice(0, t.indexOf('='))] = t.slice(t.indexOf('=') + 1);
  const lines = Object.entries(keys).map(([k, v]) => `${k} = ${v}`);
  lines.push(`output = ${path.join(outDir, 'stack.tif')}`, `progress = ${progress}`, `resultLog = ${log}`,
    ...lights.map((f) => `input = ${f}`));
  const job = path.join(outDir, 'stack_job.txt');
  fs.writeFileSync(job, lines.join('\n') + '\n');
  return { job, lights, progress, log };
}

module.exports = { writeStackJob };
