'use strict';
// Hostile arguments and job files, each case in a child process of its own:
// a crash, a hang or a runaway allocation there fails the case instead of
// taking the test runner down.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const jobs = require('./helpers/jobs.js');

const helper = path.join(__dirname, 'helpers', 'addon.js');

// Runs `body` (an async function of the add-on and `input`, self-contained)
// in a fresh node; answers what it returned.
function inChild(body, input = null, timeoutMs = 60000) {
  const script = `
    const addon = require(${JSON.stringify(helper)}).loadAddon();
    (${body.toString()})(addon, ${JSON.stringify(input)}).then(
      (out) => { process.stdout.write(JSON.stringify(out === undefined ? null : out)); process.exit(0); },
      (error) => { process.stderr.write(String(error && error.stack || error)); process.exit(3); });`;
  const run = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8', timeout: timeoutMs, env: process.env });
  assert.equal(run.signal, null, `the child ended by ${run.signal}: ${run.stderr}`);
  assert.equal(run.status, 0, `the child failed: ${run.stderr}`);
  return JSON.parse(run.stdout);
}

// Calls every exported function with one hostile value (made afresh by the
// named maker) and answers, per function, whether it threw into the script
// and what it returned or settled with.
async function callEveryFunction(addon, input) {
  const makers = {
    cycle: () => { const o = { a: 1 }; o.self = o; o.list = [o]; return o; },
    deepArray: () => { let v = 0; for (let i = 0; i < 200000; i++) v = [v]; return v; },
    deepObject: () => { let v = 0; for (let i = 0; i < 200000; i++) v = { v }; return v; },
    throwingGetter: () => ({ get path() { throw new Error('getter ran'); } }),
    throwingKeys: () => new Proxy({}, { ownKeys() { throw new Error('keys listed'); } }),
    typedArray: () => new Uint8Array(10000000),
    hugeArray: () => new Array(1000000).fill('x'),
  };
  const describe = (v) => (v instanceof Error ? { error: v.message, code: v.code } : { value: typeof v });
  const results = {};
  for (const name of Object.keys(addon)) {
    let answer;
    try {
      answer = addon[name](makers[input]());
    } catch (error) {
      results[name] = { threw: String(error && error.message) };
      continue;
    }
    if (answer instanceof Promise) {
      answer = await Promise.race([
        answer.then((v) => ({ resolved: describe(v) }), (e) => ({ rejected: String(e) })),
        new Promise((resolve) => setTimeout(() => resolve({ pending: true }), 20000)),
      ]);
      results[name] = answer;
    } else {
      results[name] = describe(answer);
    }
  }
  return results;
}

// Functions that read a string first: each must refuse the value outright.
const READS_A_STRING = [
  'my_echo', 'my_echo_async', 'my_start_job_background', 'preview_invert', 'live_cache_begin', 'live_cache_chunk',
  'live_cache_commit', 'live_cache_preview_async', 'arcsinh_overview_cache_begin', 'arcsinh_viewport_cache_commit',
  'preview_arcsinh_async', 'apply_arcsinh_chunk_async', 'preview_star_reduction_async',
  'apply_star_reduction_buffer_async', 'preview_dynamic_contrast_async', 'preview_orton_async',
  'analyze_star_glow_async', 'gpu_self_test_async',
];
// Of those, the ones that take a request: an object there is a request not
// yet turned into JSON text, and the answer says so (still without reading it).
const REQUEST_NAMES = [
  'live_cache_preview_async', 'preview_arcsinh_async', 'apply_arcsinh_chunk_async', 'preview_star_reduction_async',
  'apply_star_reduction_buffer_async', 'preview_dynamic_contrast_async', 'preview_orton_async',
  'analyze_star_glow_async', 'gpu_self_test_async',
];
// The others name the argument they wanted; the live cache's callbacks serve two names.
const ARGUMENTS = {
  my_echo: 'the job file path', my_echo_async: 'the job file path', my_start_job_background: 'the job file path',
  preview_invert: 'its payload', arcsinh_overview_cache_begin: 'its metadata',
  arcsinh_viewport_cache_commit: 'its metadata',
};
for (const step of ['begin', 'chunk', 'commit']) {
  ARGUMENTS[`live_cache_${step} (star_glow_cache_${step})`] = 'its metadata';
}
const KIND = { deepArray: 'an array', hugeArray: 'an array' };  // every other maker makes an object
function refusal(name, input) {
  const kind = KIND[input] ?? 'an object';
  if (REQUEST_NAMES.includes(name)) return `${name} expects its request as a JSON text, not ${kind}: pass JSON.stringify(request).`;
  const shown = name.startsWith('live_cache_') ? `${name} (${name.replace('live_cache_', 'star_glow_cache_')})` : name;
  return `${shown} expects ${ARGUMENTS[shown]} as a text, not ${kind}.`;
}

for (const input of ['cycle', 'deepArray', 'deepObject', 'throwingGetter', 'throwingKeys', 'typedArray', 'hugeArray']) {
  test(`every function survives a ${input} argument without throwing`, () => {
    const results = inChild(callEveryFunction, input, 120000);
    assert.equal(Object.keys(results).length, 56);
    for (const [name, result] of Object.entries(results)) {
      assert.equal(result.threw, undefined, `${name} threw into the script: ${result.threw}`);
      assert.equal(result.pending, undefined, `${name} left its promise pending`);
      if (result.error !== undefined) assert.equal(result.code, '-1', name);
    }
    for (const name of READS_A_STRING) {
      assert.deepEqual(results[name], { error: refusal(name, input), code: '-1' }, name);
    }
  });
}

test('a value of the wrong kind is refused without reading any of it', () => {
  const reads = inChild(async (addon) => {
    let reads = 0;
    const count = () => { reads += 1; };
    const spy = new Proxy([1, 2, 3], {
      get(target, key) { count(); return target[key]; },
      ownKeys(target) { count(); return Reflect.ownKeys(target); },
      getOwnPropertyDescriptor(target, key) { count(); return Reflect.getOwnPropertyDescriptor(target, key); },
      has(target, key) { count(); return key in target; },
    });
    for (const name of ['my_echo', 'live_cache_begin', 'preview_orton_async', 'preview_star_reduction_async']) {
      const answer = addon[name](spy);
      if (!(answer instanceof Error)) throw new Error(`${name} accepted a proxy`);
    }
    return reads;
  });
  assert.equal(reads, 0);
});

const tempDir = (t) => jobs.scratchDir(t, 'velmora-js-hostile-');

test('job files that are folders, pipes, devices or huge are refused in words, never waited on', (t) => {
  const dir = tempDir(t);
  const folder = path.join(dir, 'folder.json');
  fs.mkdirSync(folder);
  const sparse = path.join(dir, 'sparse.json');
  fs.closeSync(fs.openSync(sparse, 'w'));
  fs.truncateSync(sparse, 6 * 1024 ** 3);  // 6 GB that take no disk
  const fifos = [0, 1, 2, 3, 4].map((i) => path.join(dir, `startrail_job_native_${i}.json`));
  for (const fifo of fifos) {
    if (spawnSync('mkfifo', [fifo]).status !== 0) throw new Error('mkfifo failed');
  }

  const out = inChild(async (addon, { folder, sparse, fifos }) => {
    const sync = {};
    for (const p of [folder, sparse, fifos[0], '/dev/zero', '/dev/urandom']) {
      const answer = addon.my_echo(p);
      sync[p] = answer instanceof Error ? answer.message : `answered ${typeof answer}`;
    }
    // Four asynchronous echoes on pipes, then a preview: all settle.
    const rejections = await Promise.all(fifos.slice(1).map((p) => addon.my_echo_async(p).then(
      () => 'resolved', (e) => String(e))));
    const preview = await addon.live_cache_preview_async('{}').then(() => 'settled', () => 'settled');
    const started = addon.my_start_job_background(fifos[0]);
    const background = started instanceof Error ? started.message : started;
    return { sync, rejections, preview, background };
  }, { folder, sparse, fifos }, 30000);

  const notRegular = (p) => `The job file ${p} is not a regular file.`;
  assert.deepEqual(out.sync, {
    [folder]: notRegular(folder),
    [sparse]: `The job file ${sparse} is larger than 64 MiB.`,
    [fifos[0]]: notRegular(fifos[0]),
    '/dev/zero': notRegular('/dev/zero'),
    '/dev/urandom': notRegular('/dev/urandom'),
  });
  assert.deepEqual(out.rejections,
    fifos.slice(1).map((p) => `Duskpile Hybrid async stack failed:\n${notRegular(p)}`));
  assert.equal(out.preview, 'settled');
  // A job that could never report anything is answered at once.
  assert.equal(out.background, notRegular(fifos[0]));
});

test('a cache begin beyond the memory available is refused in words; one within it stages nothing ahead', () => {
  const out = inChild(async (addon) => {
    const refusals = {
      shared: addon.live_cache_begin('100000|100000|32'),
      glow: addon.star_glow_cache_begin('100000|100000|16'),
      overview: addon.arcsinh_overview_cache_begin('2000000|100000'),
      viewport: addon.arcsinh_viewport_cache_begin('2000000|100000'),
    };
    const before = process.memoryUsage().rss;
    const token = addon.live_cache_begin('20000|20000');  // 1.2 GB to stage, where the machine has it
    const grew = process.memoryUsage().rss - before;
    const messages = {};
    for (const [name, answer] of Object.entries(refusals)) messages[name] = answer instanceof Error ? answer.message : answer;
    return { messages, token: token instanceof Error ? token.message : token, grew };
  });
  const needs = (subject) => new RegExp(`^The ${subject} source needs (\\d+) bytes, more than the \\d+ bytes of memory available\\.$`);
  const least = { shared: 120e9 + 30e9, glow: 60e9 + 30e9, overview: 600e9, viewport: 600e9 };
  for (const [name, subject] of [['shared', 'Star Glow'], ['glow', 'Star Glow'], ['overview', 'Arcsinh overview'],
    ['viewport', 'Arcsinh viewport']]) {
    const match = needs(subject).exec(out.messages[name]);
    assert.ok(match, `${name}: ${out.messages[name]}`);
    assert.ok(Number(match[1]) >= least[name], `${name} counts the staging and the commit: ${match[1]}`);
  }
  if (/^\d+$/.test(out.token)) {
    assert.ok(out.grew < 256 * 1024 * 1024, `an accepted begin wrote ${out.grew} bytes ahead of its chunks`);
  } else {
    assert.match(out.token, needs('Star Glow'));
  }
});

test('a preview far wider than tall costs memory in proportion to its output', () => {
  const out = inChild(async (addon) => {
    const token = addon.live_cache_begin('4|2');
    addon.live_cache_chunk_buffer(`${token}|0`, new Uint8Array(24).fill(100).buffer);
    const generation = Number(addon.live_cache_commit(token));
    const before = process.resourceUsage().maxRSS * 1024;
    const answer = await addon.live_cache_preview_async(JSON.stringify({ generation, targetWidth: 20000000, targetHeight: 1 }));
    const peak = process.resourceUsage().maxRSS * 1024 - before;
    return { head: answer.slice(0, 12), length: answer.length, uniform: answer.slice(11, 1011) === 'ZGRk'.repeat(250), peak };
  });
  assert.equal(out.head, '20000000|1|Z');
  assert.equal(out.length, 11 + 80000000);
  assert.ok(out.uniform);
  // The answer itself is 60 MB of pixels, 80 MB of text and its copies; a
  // table of taps for every column would add 480 MB.
  assert.ok(out.peak < 400 * 1024 * 1024, `the preview peaked ${out.peak} bytes above the start`);
});

test('an effect preview asked for more pixels than the budget is refused naming its size', () => {
  const out = inChild(async (addon) => {
    const W = 64;
    const H = 48;
    const rgb = new Uint8Array(W * H * 3).map((_, i) => (i * 37) % 251);
    const live = addon.live_cache_begin(`${W}|${H}`);
    addon.live_cache_chunk_buffer(`${live}|0`, rgb.slice().buffer);
    const generation = Number(addon.live_cache_commit(live));
    const viewport = addon.arcsinh_viewport_cache_begin(`${W}|${H}`);
    addon.arcsinh_viewport_cache_chunk_buffer(`${viewport}|0`, rgb.slice().buffer);
    const arcsinh = Number(addon.arcsinh_viewport_cache_commit(viewport));
    const target = { targetWidth: 100000001, targetHeight: 1 };
    const sizes = {};
    for (const [name, call, g] of [
      ['Arcsinh', 'preview_arcsinh_async', arcsinh], ['Dynamic Contrast', 'preview_dynamic_contrast_async', generation],
      ['Milky Way', 'preview_milky_way_async', generation], ['Orton', 'preview_orton_async', generation],
      ['Analyze Stars', 'preview_analyze_stars_async', generation],
      ['Star Reduction', 'preview_star_reduction_async', generation], ['Star Glow', 'preview_star_glow_async', generation],
    ]) {
      const answer = await addon[call](JSON.stringify({ generation: g, ...target })).catch((e) => `refused ${e}`);
      sizes[name] = typeof answer === 'string' ? answer.split('|').slice(0, 2).join('x') : String(answer);
    }
    return sizes;
  }, null, 120000);
  for (const name of ['Arcsinh', 'Dynamic Contrast', 'Milky Way', 'Orton', 'Analyze Stars', 'Star Reduction', 'Star Glow']) {
    assert.match(out[name], /^refused .* is too large\. 100000001 x 1 is 100000001 pixels; a preview holds at most 100000000\.$/, name);
  }
});
