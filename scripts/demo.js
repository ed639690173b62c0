'use strict';
// Drives the add-on the way the plugin's script side does: checks the
// self-tests, sends a synthetic star field into a live cache in chunks,
// previews it with the Arcsinh stretch and writes the preview as a PNG image;
// then writes a few 16-bit TIFF Lights (one with a satellite streak), stacks
// them with a background stack job, follows its progress file and writes the
// stack as TIFF and as a stretched PNG.
const fs = require('node:fs');
const path = require('node:path');

const root = path.resolve(__dirname, '..');
const frames = require(path.join(root, 'tests/js/helpers/frames.js'));
const host = require(path.join(root, 'build/release/platform/node/velmora_host.node'));
const addon = host.load(path.join(root, 'build/release/native/windows/src/velmora_addon.so'));
const outDir = process.argv[2] || path.join(root, 'build/demo');

console.log(`version:   ${addon.my_function()}`);
console.log(`processor: ${addon.cpu_brand()}`);
console.log(`functions: ${Object.keys(addon).length}`);
for (const name of ['analyze_stars_self_test', 'arcsinh_self_test']) {
  console.log(`${name}: ${addon[name]().trim()}`);
}

// A faint linear star field on a dark sky: what an unstretched stack looks like.
function starField(width, height, stars, seed) {
  let s = seed >>> 0;
  const rand = () => ((s = (s * 1664525 + 1013904223) >>> 0) / 4294967296);
  const img = new Float32Array(width * height * 3).fill(0.03);
  for (let i = 0; i < img.length; i++) img[i] += (rand() - 0.5) * 0.008;
  for (let k = 0; k < stars; k++) {
    const cx = rand() * width;
    const cy = rand() * height;
    const peak = 0.02 + 0.9 * rand() ** 4;
    const sigma = 0.8 + 1.2 * rand();
    const tint = [1, 0.9 + 0.2 * rand(), 0.8 + 0.4 * rand()];
    const r = Math.ceil(sigma * 4);
    for (let y = Math.max(0, Math.floor(cy - r)); y < Math.min(height, cy + r); y++) {
      for (let x = Math.max(0, Math.floor(cx - r)); x < Math.min(width, cx + r); x++) {
        const g = peak * Math.exp(-((x - cx) ** 2 + (y - cy) ** 2) / (2 * sigma * sigma));
        for (let c = 0; c < 3; c++) img[(y * width + x) * 3 + c] += g * tint[c];
      }
    }
  }
  const out = new Uint8Array(img.length);
  for (let i = 0; i < img.length; i++) out[i] = Math.round(Math.min(Math.max(img[i], 0), 1) * 255);
  return out;
}

async function main() {
  const width = 1600;
  const height = 1000;
  const pixels = starField(width, height, 1500, 7);
  const bytes = pixels;

  const started = process.hrtime.bigint();
  const token = addon.arcsinh_overview_cache_begin(`${width}|${height}`);
  if (token instanceof Error) throw token;
  const chunk = 1 << 20;
  for (let offset = 0; offset < bytes.length; offset += chunk) {
    const part = bytes.slice(offset, Math.min(offset + chunk, bytes.length));
    const answer = addon.arcsinh_overview_cache_chunk_buffer(`${token}|${offset}`, part.buffer);
    if (answer instanceof Error) throw answer;
  }
  const revision = Number(addon.arcsinh_overview_cache_commit(token));
  const sent = Number(process.hrtime.bigint() - started) / 1e6;
  console.log(`sent ${width}x${height} RGB8 in ${sent.toFixed(1)} ms, revision ${revision}`);
  console.log('previewing it with the Arcsinh stretch');

  const answer = await addon.preview_arcsinh_async(JSON.stringify({
    sourceCache: 'overview', generation: revision, regionLeft: 0, regionTop: 0, regionRight: width,
    regionBottom: height, targetWidth: 800, targetHeight: 500, stretchStrength: 70, blackPoint: 20,
  }));
  if (typeof answer !== 'string') throw new Error(`preview answered ${answer}`);
  const [w, h, rgb64, diag64] = answer.split('|');
  const rgb = Buffer.from(rgb64, 'base64');
  console.log(`arcsinh preview ${w}x${h}: ${Buffer.from(diag64, 'base64').toString()}`);

  fs.mkdirSync(outDir, { recursive: true });
  const file = path.join(outDir, 'arcsinh_preview.png');
  fs.rmSync(path.join(outDir, 'arcsinh_preview.ppm'), { force: true });  // an older demo's
  frames.writePng8(file, Number(w), Number(h), rgb, 3);
  console.log(`wrote ${file}`);

  // The GPU: scripts/demo admits a software Vulkan device when there is no other.
  console.log(`gpu probe: ${addon.gpu_probe_devices()}`);
  try {
    console.log(`gpu self-test: ${await addon.gpu_self_test_async('0|1048576|64')}`);
  } catch (reason) {
    console.log(`gpu self-test: ${reason}`);
  }

  await stackLights();
}

async function stackLights() {
  const width = 800;
  const height = 600;
  const count = 6;
  const dir = path.join(outDir, 'stack');
  fs.rmSync(dir, { recursive: true, force: true });
  fs.mkdirSync(dir, { recursive: true });
  const { lights } = frames.makeLights({ width, height, count, stars: 3900, noise: 600, streakIndex: 2, seed: 9 });
  const inputs = lights.map((samples, k) => {
    const file = path.join(dir, `light_${k + 1}.tif`);
    frames.writeTiff16(file, width, height, samples);
    return file;
  });
  console.log(`wrote ${count} Lights of ${width}x${height} 16-bit (light_3 has a satellite streak) in ${dir}`);
  console.log('stacking them with a background stack job (my_start_job_background)');
  const progress = path.join(dir, 'progress.txt');
  const resultLog = path.join(dir, 'result.log');
  const output = path.join(dir, 'stack.tif');
  const job = path.join(dir, 'stack_job.txt');
  fs.writeFileSync(job, ['method=auto', `output=${output}`, `progress=${progress}`, `resultLog=${resultLog}`,
    ...inputs.map((file) => `input=${file}`), ''].join('\n'));

  const started = Date.now();
  if (addon.my_start_job_background(job) !== true) throw new Error('the stack job did not start');
  const end = await frames.followProgress(progress, (percent, stage) => {
    const bar = '#'.repeat(Math.round(percent / 4)).padEnd(25, '.');
    process.stdout.write(`\r[${bar}] ${String(percent).padStart(3)}% ${stage.padEnd(30)}`);
  }, 600000);
  process.stdout.write('\n');
  const log = await frames.waitForText(resultLog, 10000);
  console.log(`stack job ended "${end.stage}" in ${((Date.now() - started) / 1000).toFixed(1)} s; ` +
    `result log (${resultLog}):`);
  console.log(log.trimEnd().split('\n').map((line) => `  ${line}`).join('\n'));
  if (end.stage !== 'Completed') throw new Error(`stack job: ${end.detail}`);

  // A stretched view: sky at black, the brightest stars at white.
  const stack = frames.readTiff16(output);
  const sorted = Array.from(stack.samples.filter((v) => v > 0)).sort((a, b) => a - b);
  const sky = sorted[Math.floor(sorted.length * 0.5)];
  const top = sorted[Math.floor(sorted.length * 0.999)];
  const gray = new Uint8Array(stack.samples.length);
  const scale = Math.asinh(10);
  for (let i = 0; i < gray.length; i++) {
    const t = Math.min(Math.max((stack.samples[i] - sky) / Math.max(top - sky, 1), 0), 1);
    gray[i] = Math.round((255 * Math.asinh(10 * t)) / scale);
  }
  const png = path.join(dir, 'stack_stretched.png');
  frames.writePng8(png, stack.width, stack.height, gray);
  console.log(`wrote ${output} (${stack.width}x${stack.height} ${stack.float ? "32-bit float" : "16-bit"}) and ${png}`);
  console.log(`the demo left in ${outDir}:`);
  for (const name of listFiles(outDir)) console.log(`  ${name}`);
}

function listFiles(folder, prefix = '') {
  return fs.readdirSync(folder, { withFileTypes: true }).sort((a, b) => a.name.localeCompare(b.name))
    .flatMap((entry) => (entry.isDirectory()
      ? listFiles(path.join(folder, entry.name), `${prefix}${entry.name}/`)
      : [`${prefix}${entry.name}`]));
}

main().catch((error) => {
  console.error(error);
  process.exitCode = 1;
});
