'use strict';
// How long a whole-document Milky Way apply holds the script thread, as a
// panel would run it: a generated 16-bit RGB document cut into bands of
// output rows, each sent with the context rows the effect needs either side.
// For the synchronous apply_milky_way_buffer, the longest call and the sum of
// calls; for apply_milky_way_chunk_async, the longest stall of the event loop
// (a 1 ms ticker's largest gap, which covers the call, the promise's
// settlement and the script's own base64 of the band), the wall time and the
// longest of each step of a band, with the request text made either way below
// and the steps run back to back or with the event loop free between them.
//   node milky_way_apply_hold.js [ROWS_PER_BAND=256] [WIDTHxHEIGHT=6000x4000] [FORMS=buffer,stringified,concatenated] [STEPS=together,apart]
const path = require('node:path');
const { performance } = require('node:perf_hooks');
const { loadAddon } = require(path.join(__dirname, '..', 'tests', 'js', 'helpers', 'addon.js'));

const rows = Number(process.argv[2] || 256);
const [width, height] = (process.argv[3] || '6000x4000').split('x').map(Number);
const forms = (process.argv[4] || 'buffer,stringified,concatenated').split(',');
const steps = (process.argv[5] || 'together,apart').split(',');
const addon = loadAddon();

// A sky gradient, noise and a sprinkle of stars, little-endian 16-bit.
function documentBytes() {
  const samples = new Uint16Array(width * height * 3);
  let s = 78;
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      s = (s * 1103515245 + 12345) >>> 0;
      const star = s % 997 === 0 ? 40000 : 0;
      const v = 6000 + 8000 * (x / width) + 5000 * Math.sin(y / 300) + ((s >>> 20) & 1023) + star;
      const i = 3 * (y * width + x);
      samples[i] = Math.min(v * 1.05, 65535);
      samples[i + 1] = Math.min(v, 65535);
      samples[i + 2] = Math.min(v * 0.9, 65535);
    }
  }
  return Buffer.from(samples.buffer);
}

async function haloRows() {
  const answer = await addon.apply_milky_way_chunk_async(JSON.stringify({ width: 4, height: 4, componentSize: 8,
    pixelsBase64: Buffer.alloc(48, 60).toString('base64') }));
  return JSON.parse(Buffer.from(answer.split('|')[4], 'base64').toString()).haloRows;
}

function* bands(halo) {
  const rowBytes = width * 3 * 2;
  for (let top = 0; top < height; top += rows) {
    const first = Math.max(0, top - halo);
    const last = Math.min(height, top + rows + halo);
    yield { first, last, rowBytes,
      request: { width, height: last - first, outputTop: top - first, outputHeight: Math.min(rows, height - top),
        componentSize: 16 } };
  }
}

async function main() {
  const bytes = documentBytes();
  const halo = await haloRows();
  let longest = 0;
  let sum = 0;
  for (const b of forms.includes('buffer') ? bands(halo) : []) {
    const band = bytes.subarray(b.first * b.rowBytes, b.last * b.rowBytes);
    const copy = band.buffer.slice(band.byteOffset, band.byteOffset + band.byteLength);
    const t0 = performance.now();
    addon.apply_milky_way_buffer(JSON.stringify(b.request), copy);
    const held = performance.now() - t0;
    longest = Math.max(longest, held);
    sum += held;
  }
  if (forms.includes('buffer')) console.log(JSON.stringify({ form: 'apply_milky_way_buffer', width, height, rows, halo,
    longestCallMs: Math.round(longest), heldInAllMs: Math.round(sum) }));

  for (const [request, made] of Object.entries(requestForms).filter(([name]) => forms.includes(name))) {
    for (const apart of steps.map((step) => step === 'apart')) {
      const { stall, wallMs, longest } = await asyncApply(bytes, halo, made, apart);
      console.log(JSON.stringify({ form: 'apply_milky_way_chunk_async', request, stepsApart: apart, width, height,
        rows, halo, longestStallMs: Math.round(stall), wallMs, longestStepMs: longest }));
    }
  }
}

// The request text of a band: the whole object through JSON.stringify, which
// scans the tens of megabytes of base64 once more for characters to escape,
// or the settings' text with the base64 appended, which base64 never needs.
const requestForms = {
  stringified: (request, pixelsBase64) => JSON.stringify({ ...request, pixelsBase64 }),
  concatenated: (request, pixelsBase64) =>
    `${JSON.stringify(request).slice(0, -1)},"pixelsBase64":"${pixelsBase64}"}`,
};

// The script's steps of one band, each timed: its base64 and request text
// (make), the host joining the appended text into one piece (join: forced
// here by reading its last character, which the call would otherwise do
// first), and the call itself, which is the add-on reading the joined text
// and queueing the work (call). With `apart` the script lets the event loop
// run between the steps, so the longest stall is the longest single step.
async function asyncApply(bytes, halo, made, apart) {
  let last = performance.now();
  let stall = 0;
  const ticker = setInterval(() => {
    const now = performance.now();
    stall = Math.max(stall, now - last);
    last = now;
  }, 1);
  const longest = { make: 0, join: 0, call: 0 };
  const timed = (step, work) => {
    const t = performance.now();
    const result = work();
    longest[step] = Math.max(longest[step], Math.round(performance.now() - t));
    return result;
  };
  const breathe = () => new Promise((r) => setTimeout(r, 2));
  const t0 = performance.now();
  for (const b of bands(halo)) {
    await breathe();  // the ticker runs between bands
    const text = timed('make', () =>
      made(b.request, bytes.subarray(b.first * b.rowBytes, b.last * b.rowBytes).toString('base64')));
    if (apart) await breathe();
    timed('join', () => text.charCodeAt(text.length - 1));
    if (apart) await breathe();
    await timed('call', () => addon.apply_milky_way_chunk_async(text));
  }
  clearInterval(ticker);
  return { stall, wallMs: Math.round(performance.now() - t0), longest };
}
main().catch((e) => { console.error(e); process.exit(1); });
