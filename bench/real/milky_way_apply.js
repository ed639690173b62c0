'use strict';
// Applies Milky Way to one raw 16-bit RGB image as one band (every row an
// output row, as a whole-image apply) and writes the 16-bit result.
//   node milky_way_apply.js IN.rgb16 WIDTH HEIGHT OUT.rgb16 [SETTINGS_JSON]
// Prints the apply's wall time as one JSON line. VELMORA_ADDON picks the build.
const fs = require('node:fs');
const path = require('node:path');
const { loadAddon } = require(path.join(__dirname, '..', '..', 'tests', 'js', 'helpers', 'addon.js'));

const [input, w, h, output, settingsText = '{}'] = process.argv.slice(2);
if (!input || !w || !h || !output) {
  console.error('usage: node milky_way_apply.js IN.rgb16 WIDTH HEIGHT OUT.rgb16 [SETTINGS_JSON]');
  process.exit(64);
}
const width = Number(w);
const height = Number(h);
const addon = loadAddon();
const bytes = fs.readFileSync(input);
if (bytes.length !== width * height * 6) throw new Error(`${input} holds ${bytes.length} bytes, not ${width}x${height} RGB 16-bit`);
const buffer = bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.length);
const request = JSON.stringify({
  ...JSON.parse(settingsText), width, height, outputTop: 0, outputHeight: height, componentSize: 16 });
const started = process.hrtime.bigint();
const answer = addon.apply_milky_way_buffer(request, buffer);
const wallMs = Number(process.hrtime.bigint() - started) / 1e6;
if (!(answer instanceof ArrayBuffer)) throw new Error(`apply_milky_way_buffer: ${answer && answer.message || answer}`);
if (answer.byteLength !== bytes.length) throw new Error(`the apply answered ${answer.byteLength} bytes`);
fs.writeFileSync(output, Buffer.from(answer));
console.log(JSON.stringify({ wallMs }));
