'use strict';
// Publishes one raw 16-bit RGB document to the shared live cache and prints the
// statistics of a full-frame Analyze Stars preview as one JSON line.
//   node analyze_stars_count.js IN.rgb16 WIDTH HEIGHT [SETTINGS_JSON] [MASK.rgb8]
// With MASK, the detection mask of the whole frame at its own size is written there too.
const fs = require('node:fs');
const path = require('node:path');
const { loadAddon } = require(path.join(__dirname, '..', '..', 'tests', 'js', 'helpers', 'addon.js'));
const { publish, previewFields } = require(path.join(__dirname, '..', '..', 'tests', 'js', 'helpers', 'live_cache.js'));

const [input, w, h, settingsText = '{}', maskPath] = process.argv.slice(2);
if (!input || !w || !h) {
  console.error('usage: node analyze_stars_count.js IN.rgb16 WIDTH HEIGHT [SETTINGS_JSON]');
  process.exit(64);
}
const width = Number(w);
const height = Number(h);
(async () => {
  const addon = loadAddon();
  const bytes = fs.readFileSync(input);
  if (bytes.length !== width * height * 6) throw new Error(`${input} holds ${bytes.length} bytes, not ${width}x${height} RGB 16-bit`);
  const generation = publish(addon, width, height, bytes, 16);
  const started = Date.now();
  const answer = await addon.preview_analyze_stars_async(JSON.stringify({
    ...JSON.parse(settingsText), generation, regionLeft: 0, regionTop: 0, regionRight: width, regionBottom: height,
    targetWidth: 64, targetHeight: 64 }));
  const { diagnostics } = previewFields(answer);
  const wallMs = Date.now() - started;
  if (maskPath) {
    const mask = await addon.preview_analyze_stars_async(JSON.stringify({
      ...JSON.parse(settingsText), generation, regionLeft: 0, regionTop: 0, regionRight: width, regionBottom: height,
      targetWidth: width, targetHeight: height, debugView: 'detectionMask' }));
    fs.writeFileSync(maskPath, previewFields(mask).pixels);
  }
  console.log(JSON.stringify({ ...diagnostics, wallMs }));
})().catch((e) => { console.error(String(e && e.stack || e)); process.exit(1); });
