'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadAddon } = require('./helpers/addon.js');

const NAMES = [
  'my_function', 'preview_invert', 'star_glow_cache_source', 'star_glow_cache_begin', 'star_glow_cache_chunk',
  'star_glow_cache_chunk_buffer', 'star_glow_cache_commit', 'live_set_preview_generation', 'live_cache_source',
  'live_cache_begin', 'live_cache_chunk', 'live_cache_chunk_buffer', 'live_cache_commit', 'live_cache_preview_async',
  'arcsinh_overview_cache_begin', 'arcsinh_overview_cache_chunk', 'arcsinh_overview_cache_chunk_buffer',
  'arcsinh_overview_cache_commit', 'arcsinh_viewport_cache_begin', 'arcsinh_viewport_cache_chunk',
  'arcsinh_viewport_cache_chunk_buffer', 'arcsinh_viewport_cache_commit', 'cpu_brand', 'arcsinh_self_test',
  'preview_arcsinh_async', 'apply_arcsinh_chunk_async', 'apply_arcsinh_buffer', 'milky_way_self_test',
  'preview_milky_way_async', 'apply_milky_way_chunk_async', 'apply_milky_way_buffer', 'analyze_stars_self_test',
  'preview_analyze_stars_async', 'star_reduction_self_test', 'preview_star_reduction_async',
  'star_reduction_preview_progress', 'apply_star_reduction_buffer_async', 'star_reduction_apply_progress',
  'dynamic_contrast_self_test', 'preview_dynamic_contrast_async', 'apply_dynamic_contrast_buffer_async',
  'dynamic_contrast_apply_progress', 'orton_self_test', 'preview_orton_async', 'apply_orton_chunk_async',
  'apply_orton_buffer', 'apply_orton_buffer_async', 'orton_apply_progress', 'gpu_probe_devices',
  'gpu_self_test_async', 'gpu_last_render_stats', 'analyze_star_glow_async', 'preview_star_glow_async', 'my_echo',
  'my_start_job_background', 'my_echo_async',
];

test('registers the 56 functions', () => {
  const addon = loadAddon();
  assert.equal(NAMES.length, 56);
  for (const name of NAMES) assert.equal(typeof addon[name], 'function', name);
  assert.deepEqual(Object.keys(addon).sort(), [...NAMES].sort());
});

test('answers its version and a tidy processor brand', () => {
  const addon = loadAddon();
  assert.equal(addon.my_function(), 'Velmora Native Add-on v32.7');
  const brand = addon.cpu_brand();
  assert.equal(typeof brand, 'string');
  assert.ok(brand.length > 0);
  assert.equal(brand, brand.trim());
  assert.doesNotMatch(brand, /\s{2,}|[\t\r\n]/);
});

test('failures come back as error objects with code -1, never thrown', () => {
  const addon = loadAddon();
  const kinds = [[5, 'a number'], [null, 'undefined or null'], [undefined, 'undefined or null'], [{}, 'an object'], [[1], 'an array']];
  for (const [arg, kind] of kinds) {
    const result = addon.my_echo(arg);
    assert.ok(result instanceof Error);
    assert.equal(result.code, '-1');
    assert.equal(result.message, `my_echo expects the job file path as a text, not ${kind}.`);
  }
  const missing = addon.apply_orton_buffer('{}');
  assert.equal(missing.message, 'Orton buffer apply requires settings and an ArrayBuffer.');
  const notBuffer = addon.apply_orton_buffer('{}', 3);
  assert.equal(notBuffer.message,
    'Orton buffer apply requires an ArrayBuffer. apply_orton_buffer expects the pixels as an ArrayBuffer, not a number.');
  assert.equal(addon.apply_orton_buffer_async().message, 'Asynchronous Orton Apply requires settings.');
  assert.equal(addon.apply_orton_buffer_async(7).message,
    'apply_orton_buffer_async expects its settings as a JSON text, not a number.');
  assert.equal(addon.orton_apply_progress(), 0);
});

test('a request that is not a string returns an error object, not a promise', () => {
  const addon = loadAddon();
  const result = addon.preview_orton_async(12);
  assert.ok(result instanceof Error);
  assert.equal(result.code, '-1');
});

test('task promises settle on the script thread', async () => {
  const addon = loadAddon();
  // Any unrecognised file is a stack job; a job file that is not there has
  // nowhere to report to, so the promise rejects with the reason.
  const settled = await addon.my_echo_async('/nonexistent/job.txt').then(() => 'resolved', (e) => String(e));
  assert.equal(settled, 'Duskpile Hybrid async stack failed:\n' +
    'Duskpile failed: the job file does not exist: /nonexistent/job.txt');
  assert.equal(addon.gpu_last_render_stats(), '{"backend":"CPU","status":"not_run"}');
});

test('ordinary mistakes in a request are answered with what to fix', async (t) => {
  const addon = loadAddon();
  const fs = require('node:fs');
  const os = require('node:os');
  const path = require('node:path');
  const W = 24;
  const H = 16;
  const token = addon.live_cache_begin(`${W}|${H}`);
  addon.live_cache_chunk_buffer(`${token}|0`, new Uint8Array(W * H * 3).fill(60).buffer);
  const generation = Number(addon.live_cache_commit(token));
  const targets = { targetWidth: W, targetHeight: H };
  const noGeneration = 'The preview request has no "generation": pass the generation the source cache\'s commit answered.';
  const needs = (key) => `The preview request needs "${key}" as a number of pixels (not a text).`;
  const cases = [
    ['a request passed as an object', () => addon.preview_dynamic_contrast_async({ generation, ...targets }),
      'preview_dynamic_contrast_async expects its request as a JSON text, not an object: pass ' +
      'JSON.stringify(request).'],
    ['no generation', () => addon.live_cache_preview_async(JSON.stringify(targets)),
      `Live cache preview failed: ${noGeneration}`],
    ['no generation, thread preview', () => addon.preview_dynamic_contrast_async(JSON.stringify(targets)),
      `Live Dynamic Contrast failed: ${noGeneration}`],
    ['no target size', () => addon.preview_orton_async(JSON.stringify({ generation })),
      `Live Orton failed: ${needs('targetWidth')}`],
    ['a target size written as a text', () => addon.preview_star_glow_async(
      JSON.stringify({ generation, targetWidth: W, targetHeight: `${H}` })), `Live Star Glow failed: ${needs('targetHeight')}`],
    ['a band of the wrong component size', () => addon.apply_dynamic_contrast_buffer_async(JSON.stringify({
      generation, width: W, height: 4, sourceTop: 0, componentSize: 16,
    })), 'Dynamic Contrast Apply failed: The cached Dynamic Contrast source band does not match the document: ' +
      'componentSize is 16, the document\'s is 8.'],
    ['a band of the wrong width', () => addon.apply_dynamic_contrast_buffer_async(JSON.stringify({
      generation, width: W + 1, height: 4, sourceTop: 0, componentSize: 8,
    })), 'Dynamic Contrast Apply failed: The cached Dynamic Contrast source band does not match the document: ' +
      `width is ${W + 1}, the document's is ${W}.`],
  ];
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'velmora-js-answers-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const frames = ['a.tif', 'b.tif'].map((name) => path.join(dir, name));
  for (const file of frames) fs.writeFileSync(file, 'frame');
  for (const method of ['sigma', 'median', 'Auto']) {
    const job = path.join(dir, `stack_${method}.txt`);
    fs.writeFileSync(job, `method = ${method}\n${frames.map((f) => `input = ${f}\n`).join('')}` +
      `output = ${path.join(dir, 'out.tif')}\n`);
    cases.push([`method = ${method}`, () => addon.my_echo(job), 'Duskpile native job failed.\nstatus=failed\n' +
      `error=Duskpile Hybrid test does not accept method = ${method}; it accepts registered-average-homography, ` +
      'registered-median-homography, registered-sigma-homography or auto.\n']);
  }
  for (const [name, call, expected] of cases) {
    let answer;
    try {
      answer = await call();
    } catch (reason) {
      answer = reason;
    }
    assert.equal(answer instanceof Error ? answer.message : answer, expected, name);
  }
});
