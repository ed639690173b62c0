'use strict';
// The Star Glow and Star Reduction previews rendered on the machine's Vulkan
// device (the software device admitted) match their CPU renderers.
process.env.VELMORA_GPU_ALLOW_SOFTWARE = '1';

const test = require('node:test');
const assert = require('node:assert/strict');
const { loadAddon } = require('./helpers/addon.js');

let W = 160;
let H = 120;

// Grey sky with noise and Gaussian stars of several sizes, as 8-bit RGB.
function starField(count = 24) {
  const rgb = new Uint8Array(W * H * 3);
  let s = 17;
  const next = () => ((s = (s * 1103515245 + 12345) >>> 0) >>> 8) / (1 << 24);
  const stars = Array.from({ length: count }, () => ({
    x: 10 + next() * (W - 20), y: 10 + next() * (H - 20), peak: 0.3 + 0.6 * next(), sigma: 1.1 + next(),
  }));
  for (let y = 0; y < H; y++) {
    for (let x = 0; x < W; x++) {
      let v = 0.08 + (next() - 0.5) * 0.012;
      for (const st of stars) v += st.peak * Math.exp(-((x - st.x) ** 2 + (y - st.y) ** 2) / (2 * st.sigma ** 2));
      rgb.fill(Math.round(Math.min(Math.max(v, 0), 1) * 255), (y * W + x) * 3, (y * W + x) * 3 + 3);
    }
  }
  return rgb;
}

function publish(addon, rgb) {
  const token = addon.live_cache_begin(`${W}|${H}`);
  addon.live_cache_chunk_buffer(`${token}|0`, rgb.slice().buffer);
  return Number(addon.live_cache_commit(token));
}

function pixelsOf(answer) {
  assert.equal(typeof answer, 'string', String(answer));
  const fields = answer.split('|');
  return { width: Number(fields[0]), height: Number(fields[1]), pixels: Buffer.from(fields[2], 'base64') };
}

function largestDifference(a, b) {
  assert.equal(a.length, b.length);
  let worst = 0;
  for (let i = 0; i < a.length; i++) worst = Math.max(worst, Math.abs(a[i] - b[i]));
  return worst;
}

test('a Star Reduction preview on the GPU matches the CPU one and reuses its pipeline', async () => {
  const addon = loadAddon();
  const rgb = starField();
  const base = { generation: publish(addon, rgb), targetWidth: W, targetHeight: H, reduction: 80 };
  const cpu = pixelsOf(await addon.preview_star_reduction_async(JSON.stringify({ ...base, processingDevice: 'cpu' })));
  for (const [requestId, hit] of [[1, false], [2, true]]) {
    const gpu = pixelsOf(await addon.preview_star_reduction_async(JSON.stringify({ ...base, processingDevice: 'gpu', requestId, allowCpuFallback: false })));
    const stats = JSON.parse(addon.gpu_last_render_stats());
    assert.equal(stats.backend, 'D3D12', JSON.stringify(stats));
    assert.equal(stats.fallback, false);
    if (hit) assert.equal(stats.pipelineCacheHit, true);
    assert.ok(stats.preparedStars >= 10, JSON.stringify(stats));
    assert.deepEqual([gpu.width, gpu.height], [cpu.width, cpu.height]);
    assert.ok(largestDifference(gpu.pixels, cpu.pixels) <= 2, `GPU and CPU differ by ${largestDifference(gpu.pixels, cpu.pixels)}`);
    for (let i = 0; i < gpu.pixels.length; i++) assert.ok(gpu.pixels[i] <= rgb[i], `sample ${i} brightened`);
  }
  assert.notDeepEqual(cpu.pixels, Buffer.from(rgb), 'the reduction changed nothing');
});

test('a Star Glow preview on the GPU matches the CPU one and reuses its pipeline', async () => {
  const addon = loadAddon();
  const rgb = starField();
  const generation = publish(addon, rgb);
  await addon.analyze_star_glow_async(JSON.stringify({ generation }));
  const base = { generation, targetWidth: W, targetHeight: H, starAmount: 80, glowStrength: 2 };
  const cpu = pixelsOf(await addon.preview_star_glow_async(JSON.stringify({ ...base, processingDevice: 'cpu', renderSignature: 'cpu' })));
  for (const [n, hit] of [[1, false], [2, true]]) {
    const gpu = pixelsOf(await addon.preview_star_glow_async(JSON.stringify({
      ...base, processingDevice: 'gpu', allowCpuFallback: false, renderSignature: `gpu${n}`,
    })));
    const stats = JSON.parse(addon.gpu_last_render_stats());
    assert.equal(stats.backend, 'D3D12', JSON.stringify(stats));
    if (hit) assert.equal(stats.pipelineCacheHit, true);
    assert.deepEqual([gpu.width, gpu.height], [cpu.width, cpu.height]);
    assert.ok(largestDifference(gpu.pixels, cpu.pixels) <= 2, `GPU and CPU differ by ${largestDifference(gpu.pixels, cpu.pixels)}`);
  }
  assert.notDeepEqual(cpu.pixels, Buffer.from(rgb), 'no glow was added');
});

// Previews are mostly shown scaled down; the GPU must agree there too.
async function scaledPreviews(addon) {
  [W, H] = [480, 360];
  const rgb = starField(160);
  const generation = publish(addon, rgb);
  await addon.analyze_star_glow_async(JSON.stringify({ generation }));
  return generation;
}

test('GPU Star Reduction previews match the CPU ones at 1/2, 1/3 and 1/4 of full scale', async () => {
  const addon = loadAddon();
  const generation = await scaledPreviews(addon);
  for (const divisor of [2, 3, 4]) {
    const size = { generation, targetWidth: W / divisor, targetHeight: H / divisor };
    const reduction = { ...size, reduction: 100, smallReduction: 100, mediumReduction: 100, largeReduction: 100 };
    const cpu = pixelsOf(await addon.preview_star_reduction_async(JSON.stringify({ ...reduction, processingDevice: 'cpu' })));
    const gpu = pixelsOf(await addon.preview_star_reduction_async(JSON.stringify({ ...reduction, processingDevice: 'gpu', allowCpuFallback: false })));
    assert.equal(JSON.parse(addon.gpu_last_render_stats()).backend, 'D3D12');
    assert.deepEqual([gpu.width, gpu.height], [cpu.width, cpu.height]);
    assert.ok(largestDifference(gpu.pixels, cpu.pixels) <= 2, `Star Reduction at 1/${divisor}: GPU and CPU differ by ${largestDifference(gpu.pixels, cpu.pixels)}`);
  }
});

test('GPU Star Glow previews match the CPU ones at 1/2, 1/3 and 1/4 of full scale', async () => {
    const addon = loadAddon();
    const generation = await scaledPreviews(addon);
    for (const divisor of [2, 3, 4]) {
      const glow = { generation, targetWidth: W / divisor, targetHeight: H / divisor, starAmount: 80, glowStrength: 2 };
      const cpuGlow = pixelsOf(await addon.preview_star_glow_async(JSON.stringify({ ...glow, processingDevice: 'cpu', renderSignature: `cpu${divisor}` })));
      const gpuGlow = pixelsOf(await addon.preview_star_glow_async(JSON.stringify({ ...glow, processingDevice: 'gpu', allowCpuFallback: false, renderSignature: `gpu${divisor}` })));
      assert.equal(JSON.parse(addon.gpu_last_render_stats()).backend, 'D3D12');
      assert.deepEqual([gpuGlow.width, gpuGlow.height], [cpuGlow.width, cpuGlow.height]);
      assert.ok(largestDifference(gpuGlow.pixels, cpuGlow.pixels) <= 2, `Star Glow at 1/${divisor}: GPU and CPU differ by ${largestDifference(gpuGlow.pixels, cpuGlow.pixels)}`);
    }
  });
