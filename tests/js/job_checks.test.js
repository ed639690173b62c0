'use strict';
// Ordinary and hostile mistakes in the paths of every job kind, driven as the
// plugin drives a job: each must end at once at 100 "Failed" (or in its log,
// when the progress path is the mistake) saying what is wrong, leave every
// input as it was, and leave the add-on answering later calls. All cases run
// in a child process, so that a job that hangs fails the test instead of
// holding the runner.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const frames = require('./helpers/frames.js');
const jobs = require('./helpers/jobs.js');

const helper = path.join(__dirname, 'helpers', 'addon.js');
const W = 48;
const H = 32;

function inChild(body, input, timeoutMs) {
  const script = `
    const addon = require(${JSON.stringify(helper)}).loadAddon();
    (${body.toString()})(addon, ${JSON.stringify(input)}).then(
      (out) => { process.stdout.write(JSON.stringify(out)); process.exit(0); },
      (error) => { process.stderr.write(String(error && error.stack || error)); process.exit(3); });`;
  const run = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8', timeout: timeoutMs, env: process.env });
  assert.equal(run.signal, null, `the child ended by ${run.signal} (a job or call never ended): ${run.stderr}`);
  assert.equal(run.status, 0, `the child failed: ${run.stderr}`);
  return JSON.parse(run.stdout);
}

// Starts each case's job in the background, then follows its progress file
// and result log until the job has ended (100 in the progress file and a log,
// less the one that is the case's mistake); then echoes one more job and
// five Star Glow previews whose sky mask is a pipe, which must all settle.
async function runCases(addon, { cases, after, limitMs }) {
  const fs = require('node:fs');
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const read = (file) => {
    try {
      return fs.statSync(file).isFile() ? fs.readFileSync(file, 'utf8') : null;
    } catch {
      return null;
    }
  };
  const results = [];
  for (const c of cases) {
    const started = addon.my_start_job_background(c.jobPath);
    const deadline = Date.now() + limitMs;
    let progress = null;
    let log = null;
    for (;;) {
      progress = c.progressIsTheMistake ? null : read(c.progress);
      log = c.logIsTheMistake ? null : read(c.resultLog);
      const progressEnded = c.progressIsTheMistake || (progress !== null && /^percent=100\n/.test(progress));
      const logWritten = c.logIsTheMistake || (log !== null && log !== '');
      if (progressEnded && logWritten) break;
      if (Date.now() > deadline) break;
      await sleep(20);
    }
    results.push({ name: c.name, started, progress, log });
  }
  if (after === null) return { results };
  const echo = await Promise.race([
    addon.my_echo_async(after.jobPath).then((v) => `resolved ${v}`, (e) => `rejected ${e}`),
    sleep(limitMs).then(() => 'pending'),
  ]);
  const token = addon.live_cache_begin(`${after.width}|${after.height}`);
  addon.live_cache_chunk_buffer(`${token}|0`, new Uint8Array(after.width * after.height * 3).fill(40).buffer);
  const generation = Number(addon.live_cache_commit(token));
  await addon.analyze_star_glow_async(JSON.stringify({ generation }));
  const request = (mask) => JSON.stringify({
    generation, targetWidth: after.width, targetHeight: after.height, useSkyMask: mask !== null,
    skyMaskPath: mask ?? '',
  });
  const settle = (p) => Promise.race([p.then(() => 'resolved', (e) => `rejected ${e}`), sleep(limitMs).then(() => 'pending')]);
  const masked = await Promise.all([0, 1, 2, 3, 4].map(() => settle(addon.preview_star_glow_async(request(after.fifo)))));
  const plain = await settle(addon.preview_star_glow_async(request(null)));
  return { results, echo, masked, plain };
}

const digest = (file) => crypto.createHash('sha256').update(fs.readFileSync(file)).digest('hex');

function mkfifo(file) {
  if (spawnSync('mkfifo', [file]).status !== 0) throw new Error(`mkfifo ${file} failed`);
}

// The four kinds of job and the paths of each. `build` answers the job file's
// text for a map of paths; `failure` the log text expected around a message.
function scene(dir) {
  const { lights } = frames.makeLights({ width: W, height: H, count: 3, stars: 6, noise: 20, streakIndex: -1, seed: 5 });
  const inputs = jobs.writeTiffFrames(dir, 'light', W, H, lights);
  const mask = path.join(dir, 'mask.png');
  frames.writePng8(mask, W, H, new Uint8Array(W * H).fill(255));
  const out = (name) => path.join(dir, 'out', name);
  fs.mkdirSync(path.join(dir, 'out'));
  const common = { progress: out('progress.txt'), resultLog: out('result.log') };
  const kinds = {
    stack: {
      prefix: 'Duskpile failed: ',
      jobName: 'stack_job.txt',
      paths: { ...common, 'input[1]': inputs[1], output: out('stack.tif') },
      build: (p) => `method=auto\ninput=${inputs[0]}\ninput=${p['input[1]']}\ninput=${inputs[2]}\n` +
        `output=${p.output}\nprogress=${p.progress}\nresultLog=${p.resultLog}\n`,
      log: (message) => `Duskpile native job failed.\nstatus=failed\nerror=${message}\n`,
      firstInput: 'input[0]',
    },
    landscape: {
      prefix: 'Zav Overe failed: ',
      jobName: 'skyblend_job_native.json',
      paths: {
        ...common, 'inputs[1]': inputs[1], skyMaskPath: mask, 'outputs.sky': out('sky.tif'),
        'outputs.blend': out('blend.tif'),
      },
      build: (p) => JSON.stringify({
        inputs: [inputs[0], p['inputs[1]'], inputs[2]].map((f) => ({ path: f })), referencePath: inputs[0],
        skyMaskPath: p.skyMaskPath, outputs: { sky: p['outputs.sky'], foreground: out('fg.tif'), blend: p['outputs.blend'] },
        progress: p.progress, resultLog: p.resultLog,
      }),
      log: (message) => message,
      firstInput: 'inputs[0]',
    },
    starTrail: {
      prefix: 'Star Trail failed: ',
      jobName: 'startrail_job_native.json',
      paths: {
        ...common, 'inputs[1]': inputs[1], 'foregroundInputs[0]': inputs[2], maskInput: mask,
        output: out('trail.tif'), skyOutput: out('sky.tif'), foregroundOutput: out('fg.tif'),
      },
      build: (p) => JSON.stringify({
        type: 'startrail-native-job', inputs: [inputs[0], p['inputs[1]'], inputs[2]].map((f) => ({ path: f })),
        foregroundInputs: [{ path: p['foregroundInputs[0]'] }], maskInput: p.maskInput, output: p.output,
        skyOutput: p.skyOutput, foregroundOutput: p.foregroundOutput, progress: p.progress, resultLog: p.resultLog,
      }),
      log: (message) => `Star Trail native job failed.\nstatus=failed\nerror=${message}\n`,
      firstInput: 'inputs[0]',
    },
    starGlow: {
      prefix: 'Star Glow failed: ',
      jobName: 'star_glow_job_native.json',
      paths: { ...common, inputPath: inputs[0], skyMaskPath: mask, outputPath: out('glow.tif') },
      build: (p) => JSON.stringify({
        type: 'star-glow-native-job', inputPath: p.inputPath, outputPath: p.outputPath, useSkyMask: true,
        skyMaskPath: p.skyMaskPath, progress: p.progress, resultLog: p.resultLog,
      }),
      log: (message) => `status = failed\nerror = ${message}\n`,
      firstInput: 'inputPath',
    },
  };
  return { inputs, mask, kinds };
}

// Every case started, and ended failed with its message in its progress and
// its job kind's failed log, except in the file that was itself the mistake.
function expectRefusals(out, cases, expectedLog) {
  for (const [i, c] of cases.entries()) {
    const r = out.results[i];
    assert.equal(r.started, true, c.name);
    if (!c.progressIsTheMistake) {
      assert.equal(r.progress, `percent=100\nstage=Failed\ndetail=${c.message}\nwriter=module landscape-progress-monotonic-v2\n`,
        c.name);
    }
    if (!c.logIsTheMistake) assert.ok(r.log !== null && r.log.endsWith(expectedLog(c)), `${c.name}: ${r.log}`);
  }
}

const READS = new Set(['input[1]', 'inputs[1]', 'skyMaskPath', 'foregroundInputs[0]', 'maskInput', 'inputPath']);

test('every job kind refuses a pipe, folder, device or input at any of its paths at once, naming it', (t) => {
  const dir = jobs.scratchDir(t, 'velmora-js-checks-');
  const { inputs, mask, kinds } = scene(dir);
  const fifo = path.join(dir, 'pipe.tif');
  mkfifo(fifo);
  const folder = path.join(dir, 'folder.tif');
  fs.mkdirSync(folder);

  const cases = [];
  for (const [kindName, kind] of Object.entries(kinds)) {
    for (const key of Object.keys(kind.paths)) {
      const read = READS.has(key);
      const bad = { pipe: fifo, folder, device: '/dev/zero' };
      // An input named twice is no mistake; only a written path may not name one.
      if (!read) bad['an input'] = kindName === 'starGlow' ? kind.paths.inputPath : inputs[0];
      for (const [what, badPath] of Object.entries(bad)) {
        const caseDir = path.join(dir, `${kindName}-${key}-${what.replace(' ', '-')}`);
        fs.mkdirSync(caseDir);
        const p = { ...kind.paths, progress: path.join(caseDir, 'progress.txt'), resultLog: path.join(caseDir, 'result.log'),
          [key]: badPath };
        const jobPath = path.join(caseDir, kind.jobName);
        fs.writeFileSync(jobPath, kind.build(p));
        let problem;
        if (what === 'an input') {
          problem = `${key} and ${kind.firstInput} name the same file: ${badPath}`;
        } else if (read) {
          problem = `${key} is ${what === 'folder' ? 'a folder' : 'a pipe or device'}, not an image file: ${badPath}`;
        } else {
          problem = `${key} names ${what === 'folder' ? 'a folder' : 'a pipe or device'}, not a file: ${badPath}`;
        }
        cases.push({
          name: `${kindName} ${key} = ${what}`, kind: kindName, jobPath, progress: p.progress, resultLog: p.resultLog,
          progressIsTheMistake: key === 'progress', logIsTheMistake: key === 'resultLog',
          message: kind.prefix + problem,
        });
      }
    }
  }
  const before = [...inputs, mask].map(digest);
  const afterJob = path.join(dir, 'after.txt');
  fs.writeFileSync(afterJob, `method=auto\ninput=${inputs[0]}\ninput=${fifo}\noutput=${path.join(dir, 'out', 'x.tif')}\n`);

  const out = inChild(runCases, { cases, after: { jobPath: afterJob, fifo, width: W, height: H }, limitMs: 20000 },
    cases.length * 25000 + 120000);

  expectRefusals(out, cases, (c) => kinds[c.kind].log(c.message));
  assert.deepEqual([...inputs, mask].map(digest), before, 'an input changed');
  assert.ok(fs.statSync(fifo).isFIFO() && fs.statSync(folder).isDirectory());
  assert.deepEqual(fs.readdirSync(path.join(dir, 'out')), [], 'a refused job wrote an output');
  assert.equal(out.echo, 'resolved true');
  assert.deepEqual(out.masked,
    Array(5).fill('rejected Live Star Glow failed: Sky Only is enabled, but the live sky mask could not be loaded.'));
  assert.equal(out.plain, 'resolved');
});

test('every job kind refuses the ordinary mistakes at once, in words, before it writes anything', (t) => {
  const dir = jobs.scratchDir(t, 'velmora-js-mistakes-');
  const { inputs, mask, kinds } = scene(dir);
  const missing = path.join(dir, 'gone.tif');
  const noFolder = path.join(dir, 'no-such-folder', 'out.tif');
  const corrupt = path.join(dir, 'corrupt.png');
  fs.writeFileSync(corrupt, Buffer.concat([fs.readFileSync(mask).subarray(0, 40), Buffer.alloc(200, 7)]));
  const truncated = path.join(dir, 'truncated.png');
  fs.writeFileSync(truncated, fs.readFileSync(mask).subarray(0, 30));

  const cases = [];
  const add = (kindName, name, edit, problem, how = {}) => {
    const kind = kinds[kindName];
    const caseDir = path.join(dir, `${kindName}-${cases.length}`);
    fs.mkdirSync(caseDir);
    const p = { ...kind.paths, progress: path.join(caseDir, 'progress.txt'), resultLog: path.join(caseDir, 'result.log') };
    const jobPath = path.join(caseDir, kind.jobName);
    edit(p, jobPath);
    fs.writeFileSync(jobPath, how.text ? how.text(p) : kind.build(p));
    cases.push({
      name: `${kindName}: ${name}`, kind: kindName, jobPath, progress: p.progress, resultLog: p.resultLog,
      progressIsTheMistake: how.progressLost === true, logIsTheMistake: how.logLost === true,
      message: (how.prefix ?? kind.prefix) + problem(p, jobPath), jobText: fs.readFileSync(jobPath, 'utf8'),
    });
  };
  for (const kindName of Object.keys(kinds)) {
    const firstRead = { stack: 'input[1]', landscape: 'inputs[1]', starTrail: 'inputs[1]', starGlow: 'inputPath' }[kindName];
    const output = { stack: 'output', landscape: 'outputs.blend', starTrail: 'output', starGlow: 'outputPath' }[kindName];
    add(kindName, 'a missing input', (p) => { p[firstRead] = missing; },
      () => `${firstRead} does not exist: ${missing}`);
    add(kindName, 'an output folder that does not exist', (p) => { p[output] = noFolder; },
      () => `the folder of ${output} does not exist or cannot be written: ${noFolder}`);
    add(kindName, 'progress shared with the result log', (p) => { p.progress = p.resultLog; },
      (p) => `progress and resultLog name the same file: ${p.resultLog}`, { logLost: true });
    add(kindName, 'progress over the job file', (p, jobPath) => { p.progress = jobPath; },
      (p, jobPath) => `progress and the job file name the same file: ${jobPath}`, { progressLost: true });
  }
  for (const [name, bad] of [['a corrupt sky mask', corrupt], ['a truncated sky mask', truncated]]) {
    add('landscape', name, (p) => { p.skyMaskPath = bad; }, () => `skyMaskPath is not an image that can be read: ${bad}`);
  }
  // A refusal that comes before the path check would write over the input.
  add('landscape', 'one input, with progress over it', (p) => { p.progress = inputs[0]; },
    () => `progress and inputs[0] name the same file: ${inputs[0]}`,
    { progressLost: true, text: (p) => JSON.stringify({ ...JSON.parse(kinds.landscape.build(p)), inputs: [{ path: inputs[0] }] }) });
  add('starGlow', 'another job type, with progress over its input', (p) => { p.progress = p.inputPath; },
    (p) => `progress and inputPath name the same file: ${p.inputPath}`,
    { progressLost: true, text: (p) => JSON.stringify({ ...JSON.parse(kinds.starGlow.build(p)), type: 'other' }) });
  add('stack', 'a job file written as JSON', () => {}, (p, jobPath) => `the job file ${jobPath} is JSON; a stack job ` +
    'file holds key = value lines (input = <frame>, output = <file>, progress = <file>, resultLog = <file>).',
  { text: (p) => JSON.stringify({ inputs: inputs.map((f) => ({ path: f })), output: p.output, progress: p.progress,
    resultLog: p.resultLog }) });
  const before = [...inputs, mask].map(digest);

  const out = inChild(runCases, { cases, after: null, limitMs: 20000 }, cases.length * 25000 + 60000);
  expectRefusals(out, cases, (c) => (c.kind === 'stack' && c.name.endsWith('JSON')
    ? `Duskpile native job failed.\nstatus=failed\nerror=${c.message}\n` : kinds[c.kind].log(c.message)));
  for (const c of cases) assert.equal(fs.readFileSync(c.jobPath, 'utf8'), c.jobText, `${c.name}: the job file changed`);
  assert.deepEqual([...inputs, mask].map(digest), before, 'an input changed');
  assert.deepEqual(fs.readdirSync(path.join(dir, 'out')), [], 'a refused job wrote an output');

  // Asked directly, a job file that is not there is named as such.
  const gone = path.join(dir, 'gone-job.txt');
  const echoed = inChild(async (addon, file) => {
    const answer = addon.my_echo(file);
    return answer instanceof Error ? answer.message : answer;
  }, gone, 60000);
  assert.equal(echoed, `Duskpile failed: the job file does not exist: ${gone}`);
});
