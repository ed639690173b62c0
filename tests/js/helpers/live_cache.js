'use strict';
// Publishing a document to the shared live cache and reading a preview's
// answer, as the effect panels do.
const assert = require('node:assert/strict');

// Sends the pixels (8 bits unless told) in one buffer chunk; answers the revision.
function publish(addon, width, height, bytes, bits = 8) {
  const token = addon.live_cache_begin(bits === 8 ? `${width}|${height}` : `${width}|${height}|${bits}`);
  assert.match(token, /^[1-9]\d*$/, token && token.message);
  const view = new Uint8Array(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  assert.equal(addon.live_cache_chunk_buffer(`${token}|0`, view.slice().buffer), String(view.byteLength));
  return Number(addon.live_cache_commit(token));
}

// "width|height|base64 pixels|base64 diagnostics JSON".
function previewFields(answer) {
  assert.equal(typeof answer, 'string', String(answer));
  const fields = answer.split('|');
  assert.equal(fields.length, 4);
  return { width: Number(fields[0]), height: Number(fields[1]), pixels: Buffer.from(fields[2], 'base64'),
    diagnostics: JSON.parse(Buffer.from(fields[3], 'base64').toString()) };
}

module.exports = { publish, previewFields };
