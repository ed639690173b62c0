'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { loadAddon } = require('./helpers/addon.js');
const jobs = require('./helpers/jobs.js');

const WRITER = 'writer=module landscape-progress-monotonic-v2';
const PROGRESS = /^percent=(\d+)\nstage=([^\n]*)\ndetail=([^\n]*)\nwriter=module landscape-progress-monotonic-v2\n$/;

const tempDir = (t) => jobs.scratchDir(t, 'velmora-js-jobs-');

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The worker writes the result log after the progress file: wait for the text
// it settles on, then compare it whole.
async function settledText(file, expected, timeoutMs = 10000) {
  const deadline = Date.now() + timeoutMs;
  let text = null;
  while (Date.now() < deadline) {
    text = fs.existsSync(file) ? fs.readFileSync(file, 'utf8') : null;
    if (text === expected) break;
    await sleep(10);
  }
  return text;
}

test('a background job whose file arrives late is followed through its progress file to the end', async (t) => {
  const addon = loadAddon();
  const dir = tempDir(t);
  const jobPath = path.join(dir, 'startrail_job_native_1.json');
  const progressPath = path.join(dir, 'progress.txt');
  const logPath = path.join(dir, 'result.log');

  // The plugin has created the job file, but not yet written it.
  fs.writeFileSync(jobPath, '');
  assert.equal(addon.my_start_job_background(jobPath), true);

  // The plugin finishes writing the job file a little later.
  await sleep(200);
  fs.writeFileSync(path.join(dir, 'a.tif'), 'frame');
  fs.writeFileSync(jobPath, JSON.stringify({
    type: 'startrail-native-job', inputs: [{ path: path.join(dir, 'a.tif') }], output: path.join(dir, 'out.tif'),
    progress: progressPath, resultLog: logPath,
  }));

  const seen = [];
  let last = -1;
  const deadline = Date.now() + 20000;
  for (;;) {
    assert.ok(Date.now() < deadline, `the job never ended; saw ${JSON.stringify(seen)}`);
    let text;
    try {
      text = fs.readFileSync(progressPath, 'utf8');
    } catch (error) {
      assert.equal(error.code, 'ENOENT');
      assert.equal(seen.length, 0, 'the progress file went missing after it was written');
      await sleep(10);
      continue;
    }
    const match = PROGRESS.exec(text);
    assert.ok(match, `partial progress file: ${JSON.stringify(text)}`);
    const percent = Number(match[1]);
    assert.ok(percent >= last, `progress went back from ${last} to ${percent}`);
    last = percent;
    if (seen.at(-1) !== match[2]) seen.push(match[2]);
    if (percent === 100) {
      assert.equal(match[2], 'Failed');
      assert.equal(match[3], 'Star Trail failed: at least two input frames are required.');
      break;
    }
    await sleep(10);
  }
  assert.ok(seen.every((stage) => stage === 'Starting Background Processing' || stage === 'Failed'), seen.join());
  const expectedLog = 'Star Trail native job failed.\nstatus=failed\n' +
    'error=Star Trail failed: at least two input frames are required.\n';
  assert.equal(await settledText(logPath, expectedLog), expectedLog);
  assert.equal(fs.existsSync(`${progressPath}.tmp`), false);
});

test('echo runs each kind of job file through its runner', async (t) => {
  const addon = loadAddon();
  const dir = tempDir(t);
  // The Star Trail name wins over any content; its runner answers its result log.
  const trailLog = 'Star Trail native job failed.\nstatus=failed\n' +
    'error=Star Trail failed: at least two input frames are required.\n';
  for (const [name, content] of [['startrail_job_native_2.json', '{"type": "star-glow-native-job"}'],
    ['a.json', '{"type": "startrail-native-job"}']]) {
    const jobPath = path.join(dir, name);
    fs.writeFileSync(jobPath, content);
    assert.equal(addon.my_echo(jobPath), trailLog, name);
    assert.equal(await addon.my_echo_async(jobPath), true, name);
  }
  // The Zav Overe and stack runners answer their result texts.
  const landJob = path.join(dir, 'c.json');
  fs.writeFileSync(landJob, '{"referencePath": "r.tif"}');
  assert.equal(addon.my_echo(landJob), 'Zav Overe native job failed.\nstatus=failed\nerror=Zav Overe failed: at ' +
    'least two input files are required. Parsed inputs=0. Check skyblend_job_native.json inputs[].path entries.\n');
  assert.equal(await addon.my_echo_async(landJob), true);
  const stackJob = path.join(dir, 'd.txt');
  fs.writeFileSync(path.join(dir, 'a.tif'), 'frame');
  fs.writeFileSync(stackJob, `method=auto\ninput=${path.join(dir, 'a.tif')}\n`);
  assert.equal(addon.my_echo(stackJob),
    'Duskpile native job failed.\nstatus=failed\nerror=Duskpile Hybrid test failed: output is empty.\n');
  assert.equal(await addon.my_echo_async(stackJob), true);
});

test('echo answers a Star Glow job with its own result log', (t) => {
  const jobPath = path.join(tempDir(t), 'b.json');
  fs.writeFileSync(jobPath, '{"type": "star-glow-native-job", "outputPath": "o.tif"}');
  const result = loadAddon().my_echo(jobPath);
  assert.equal(typeof result, 'string', String(result && result.message));
  assert.ok(result.startsWith('Native Star Glow result.\n'), result);
  assert.ok(result.endsWith('status = failed\nerror = Missing inputPath.\n'), result);
  // Its type wins over another job's key, which it then refuses by name.
  fs.writeFileSync(jobPath, '{"type": "star-glow-native-job", "referencePath": "r.tif"}');
  const refused = loadAddon().my_echo(jobPath);
  assert.ok(refused instanceof Error, String(refused));
  assert.match(refused.message, /^Star Glow failed: the job file holds the key "referencePath", which this job does not read/);
});

test('my_start_job_background refuses a path that is not a string', () => {
  const addon = loadAddon();
  for (const [arg, kind] of [[undefined, 'undefined or null'], [3, 'a number'], [{}, 'an object']]) {
    const result = addon.my_start_job_background(arg);
    assert.ok(result instanceof Error);
    assert.equal(result.code, '-1');
    assert.equal(result.message, `my_start_job_background expects the job file path as a text, not ${kind}.`);
  }
});

test('a stack job started in the background fails with a trace in its own files', async (t) => {
  const addon = loadAddon();
  const dir = tempDir(t);
  const progressPath = path.join(dir, 'progress.txt');
  const logPath = path.join(dir, 'result.log');
  const jobPath = path.join(dir, 'stack_job.txt');
  fs.writeFileSync(jobPath, `method=auto\nprogress=${progressPath}\nresultLog=${logPath}\n`);
  assert.equal(addon.my_start_job_background(jobPath), true);
  const expectedLog = 'Duskpile native job failed.\nstatus=failed\nerror=Duskpile Hybrid test failed: output is empty.\n';
  assert.equal(await settledText(logPath, expectedLog), expectedLog);
  assert.equal(fs.readFileSync(progressPath, 'utf8'),
    `percent=100\nstage=Failed\ndetail=Duskpile Hybrid test failed: output is empty.\n${WRITER}\n`);
});
