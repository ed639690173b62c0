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
      log: (message) => `Zav Overe native job failed.\nstatus=failed\nerror=${message}\n`,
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
    Array(5).fill('rejected Live Star Glow failed: Sky Only is enabled, but the live sky mask could not be loaded. ' +
      `${fifo} could not be read as an image.`));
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

test('a job file that could never report is refused at the start; every shape of job file ends visibly', (t) => {
  const dir = jobs.scratchDir(t, 'velmora-js-shapes-');
  const { inputs, mask, kinds } = scene(dir);
  const missing = path.join(dir, 'gone.tif');

  // Nothing could ever be written for these: the call itself answers.
  const oversize = path.join(dir, 'oversize_job.txt');
  fs.writeFileSync(oversize, '');
  fs.truncateSync(oversize, 64 * 1024 * 1024 + 1);
  const starts = [
    [path.join(dir, 'no_such_job.txt'), 'does not exist.'],
    [path.join(dir, 'startrail_job_native_gone.json'), 'does not exist.'],
    [path.join(dir, 'out'), 'is not a regular file.'],
    [oversize, 'is larger than 64 MiB.'],
  ];
  const answers = inChild(async (addon, files) => files.map((file) => {
    const answer = addon.my_start_job_background(file);
    return answer instanceof Error ? `${answer.code} ${answer.message}` : `answered ${answer}`;
  }), starts.map(([file]) => file), 60000);
  assert.deepEqual(answers, starts.map(([file, what]) => `-1 The job file ${file} ${what}`));

  const bom = '\uFEFF';
  const cases = [];
  const add = (kindName, name, text, problem, log) => {
    const kind = kinds[kindName];
    const caseDir = path.join(dir, `${kindName}-${cases.length}`);
    fs.mkdirSync(caseDir);
    const p = { ...kind.paths, progress: path.join(caseDir, 'progress.txt'), resultLog: path.join(caseDir, 'result.log') };
    const jobPath = path.join(caseDir, kind.jobName);
    fs.writeFileSync(jobPath, text(p));
    const message = kind.prefix + problem(jobPath);
    cases.push({ name: `${kindName}: ${name}`, kind: kindName, jobPath, progress: p.progress, resultLog: p.resultLog,
      message, log: (log ?? kind.log)(message), jobText: fs.readFileSync(jobPath, 'utf8') });
  };
  const firstRead = { stack: 'input[1]', landscape: 'inputs[1]', starTrail: 'inputs[1]', starGlow: 'inputPath' };
  const objectRule = (jobPath, what) => `the job file must be one JSON object, { ... }, ${what}: ${jobPath}`;
  const zavOvereLog = (m) => `Zav Overe native job failed.\nstatus=failed\nerror=${m}\n`;
  for (const kindName of Object.keys(kinds)) {
    const kind = kinds[kindName];
    const key = firstRead[kindName];
    // The mark is read past: the keys behind it are found, so the job reaches its path check.
    add(kindName, 'a byte order mark', (p) => bom + kind.build({ ...p, [key]: missing }),
      () => `${key} does not exist: ${missing}`);
    if (kindName === 'stack') continue;
    const log = kindName === 'landscape' ? zavOvereLog : kind.log;
    add(kindName, 'a comment before the object', (p) => `// written by the panel\n${kind.build(p)}`,
      (jobPath) => objectRule(jobPath, 'without comments (JSON has none)'), log);
    add(kindName, 'a list around the object', (p) => `[${kind.build(p)}]`,
      (jobPath) => objectRule(jobPath, 'not a list [ ... ]'), log);
  }
  // A stack job file is key = value lines: JSON in any wrapping is named as such.
  const stackJson = (p) => JSON.stringify({ inputs, output: p.output, progress: p.progress, resultLog: p.resultLog });
  const isJson = (jobPath) => `the job file ${jobPath} is JSON; a stack job file holds key = value lines ` +
    '(input = <frame>, output = <file>, progress = <file>, resultLog = <file>).';
  add('stack', 'JSON after a comment', (p) => `// written by the panel\n${stackJson(p)}`, isJson);
  add('stack', 'JSON in a list', (p) => `[${stackJson(p)}]`, isJson);

  const before = [...inputs, mask].map(digest);
  const out = inChild(runCases, { cases, after: null, limitMs: 20000 }, cases.length * 25000 + 60000);
  expectRefusals(out, cases, (c) => c.log);
  for (const c of cases) assert.equal(fs.readFileSync(c.jobPath, 'utf8'), c.jobText, `${c.name}: the job file changed`);
  assert.deepEqual([...inputs, mask].map(digest), before, 'an input changed');
  assert.deepEqual(fs.readdirSync(path.join(dir, 'out')), [], 'a refused job wrote an output');
});

test('the scratch files of the progress file and the log never reach an input', (t) => {
  const dir = jobs.scratchDir(t, 'velmora-js-scratch-');
  const { inputs, mask, kinds } = scene(dir);
  const missing = path.join(dir, 'gone.tif');
  const firstRead = { stack: 'input[1]', landscape: 'inputs[1]', starTrail: 'inputs[1]', starGlow: 'inputPath' };
  const cases = [];
  const watched = [...inputs, mask];
  for (const [kindName, kind] of Object.entries(kinds)) {
    const key = firstRead[kindName];
    for (const [name, of] of [['named like the progress scratch file', 'progress'],
      ['named like the log scratch file', 'resultLog'], ['behind a link at the scratch name', 'progress']]) {
      const caseDir = path.join(dir, `${kindName}-${cases.length}`);
      fs.mkdirSync(caseDir);
      const p = { ...kind.paths, progress: path.join(caseDir, 'progress.txt'), resultLog: path.join(caseDir, 'result.log') };
      let message;
      if (name.startsWith('named like')) {
        // An input under a scratch name: refused, never truncated or renamed away.
        const input = `${p[of]}.tmp`;
        fs.copyFileSync(inputs[1], input);
        watched.push(input);
        p[key] = input;
        message = `${key} (${input}) is named like a scratch file of ${of} (${p[of]}.tmp...); ` +
          `rename it or choose another ${of} path`;
      } else {
        // A link of that name to an input: never written through. The job
        // then ends on a missing input, which it must still report.
        fs.symlinkSync(inputs[0], `${p.progress}.tmp`);
        p[key] = missing;
        message = `${key} does not exist: ${missing}`;
      }
      const jobPath = path.join(caseDir, kind.jobName);
      fs.writeFileSync(jobPath, kind.build(p));
      cases.push({ name: `${kindName}: an input ${name}`, kind: kindName, jobPath, progress: p.progress,
        resultLog: p.resultLog, message: kind.prefix + message });
    }
  }
  const before = watched.map(digest);
  const out = inChild(runCases, { cases, after: null, limitMs: 20000 }, cases.length * 25000 + 60000);
  expectRefusals(out, cases, (c) => kinds[c.kind].log(c.message));
  assert.deepEqual(watched.map(digest), before, 'an input changed');
  assert.deepEqual(fs.readdirSync(path.join(dir, 'out')), [], 'a refused job wrote an output');
  for (const c of cases) {
    const left = fs.readdirSync(path.dirname(c.jobPath)).filter((f) => /\.tmp\./.test(f));
    assert.deepEqual(left, [], `${c.name}: scratch files stayed behind`);
  }
});

test('a disk that fills ends every job kind at 100 Failed, saying so, without a partial output', (t) => {
  // Unmounted before the folder is removed: a removal under a mount fails.
  const root = fs.mkdtempSync(path.join(require('node:os').tmpdir(), 'velmora-js-full-'));
  const width = 320;
  const height = 240;
  const { lights } = frames.makeLights({ width, height, count: 4, stars: 400, noise: 300, seed: 3 });
  const inputs = jobs.writeTiffFrames(root, 'light', width, height, lights);
  const glowInput = path.join(root, 'glow.tif');
  const rgb = new Uint16Array(width * height * 3);
  for (let i = 0; i < rgb.length; i++) rgb[i] = lights[0][Math.floor(i / 3)];
  fs.writeFileSync(glowInput, frames.tiffRgb(width, height, rgb));
  const mask = path.join(root, 'mask.png');
  const gray = new Uint8Array(width * height);
  gray.fill(255, 0, width * (height * 3 / 4));
  frames.writePng8(mask, width, height, gray);
  const watched = [...inputs, glowInput, mask];

  // Each job writes on a small volume of its own, filled to a few pages: the
  // progress file and the log fit, the output does not.
  const volumes = [];
  const mount = (name) => {
    const vol = path.join(root, name);
    fs.mkdirSync(vol);
    const run = spawnSync('mount', ['-t', 'tmpfs', '-o', 'size=1m', 'tmpfs', vol], { encoding: 'utf8' });
    if (run.status !== 0) return null;
    volumes.push(vol);
    return vol;
  };
  const unmountAll = () => { for (const vol of volumes.splice(0)) spawnSync('umount', ['-l', vol]); };
  t.after(() => {
    unmountAll();
    fs.rmSync(root, { recursive: true, force: true });
  });
  const fill = (vol, leave) => {
    const filler = path.join(vol, 'filler');
    const fd = fs.openSync(filler, 'w');
    const block = Buffer.alloc(65536, 7);
    try {
      for (;;) fs.writeSync(fd, block);
    } catch (error) {
      assert.equal(error.code, 'ENOSPC');
    }
    fs.ftruncateSync(fd, Math.max(0, fs.fstatSync(fd).size - leave));
    fs.closeSync(fd);
  };

  const builds = {
    stack: (o) => ['method = auto', `output = ${o.output}`, `progress = ${o.progress}`, `resultLog = ${o.resultLog}`,
      ...inputs.map((f) => `input = ${f}`)].join('\n'),
    landscape: (o) => JSON.stringify({ type: 'skyblend-native-job', inputs: inputs.map((f) => ({ path: f })),
      referencePath: inputs[0], skyMaskPath: mask,
      outputs: { sky: o.output, foreground: path.join(path.dirname(o.output), 'fg.tif'),
        blend: path.join(path.dirname(o.output), 'blend.tif') },
      progress: o.progress, resultLog: o.resultLog }),
    starTrail: (o) => JSON.stringify({ type: 'startrail-native-job', inputs, output: o.output, progress: o.progress,
      resultLog: o.resultLog }),
    starGlow: (o) => JSON.stringify({ type: 'star-glow-native-job', inputPath: glowInput, outputPath: o.output,
      progress: o.progress, resultLog: o.resultLog, outputMode: 'final' }),
  };
  const jobNames = { stack: 'stack_job.txt', landscape: 'skyblend_job_native.json',
    starTrail: 'startrail_job_native.json', starGlow: 'star_glow_job_native.json' };
  const cases = [];
  for (const kind of Object.keys(builds)) {
    const vol = mount(`vol-${kind}`);
    if (vol === null) {
      unmountAll();
      t.skip('a small volume cannot be mounted here (mount needs root)');
      return;
    }
    fill(vol, 40 * 1024);
    const o = { output: path.join(vol, 'out.tif'), progress: path.join(vol, 'progress.txt'),
      resultLog: path.join(vol, 'result.log') };
    const jobPath = path.join(root, kind, jobNames[kind]);
    fs.mkdirSync(path.dirname(jobPath));
    fs.writeFileSync(jobPath, builds[kind](o));
    cases.push({ name: kind, jobPath, progress: o.progress, resultLog: o.resultLog, vol });
  }
  const before = watched.map(digest);
  const out = inChild(runCases, { cases, after: null, limitMs: 120000 }, cases.length * 130000 + 60000);
  for (const [i, c] of cases.entries()) {
    const r = out.results[i];
    assert.equal(r.started, true, c.name);
    assert.match(r.progress ?? '', /^percent=100\nstage=Failed\ndetail=[^\n]+\n/, `${c.name}: ${r.progress}`);
    // The documented failure shape (the Star Glow job keeps its own form).
    const shape = c.name === 'starGlow' ? /\nstatus = failed\nerror = [^\n]+\n$/
      : /^(?:Duskpile|Zav Overe|Star Trail) native job failed\.\nstatus=failed\nerror=[^\n]+\n/;
    assert.match(r.log ?? '', shape, `${c.name}: not the documented failure shape`);
    assert.match(`${r.progress}${r.log}`, /the disk is full/, `${c.name}: ${r.progress}${r.log}`);
    assert.deepEqual(fs.readdirSync(c.vol).sort(), ['filler', 'progress.txt', 'result.log'],
      `${c.name}: a partial output or scratch file stayed on the full disk`);
  }
  assert.deepEqual(watched.map(digest), before, 'an input changed');
  unmountAll();
});
