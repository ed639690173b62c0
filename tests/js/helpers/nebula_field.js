'use strict';
// The generated, stretched 16-bit emission-nebula frame of the native
// fixtures, with the truth of every star, for the JavaScript tests.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');

// Answers { samples: Uint16Array (interleaved RGB), field: the truth }.
function nebulaField(width, height, seed = 41) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'velmora-nebula-'));
  try {
    const pixels = path.join(dir, 'field.rgb16');
    const truth = path.join(dir, 'truth.json');
    execFileSync(process.env.VELMORA_NEBULA_FIELD, [String(width), String(height), String(seed), pixels, truth]);
    const bytes = fs.readFileSync(pixels);
    const samples = new Uint16Array(bytes.buffer, bytes.byteOffset, bytes.byteLength / 2).slice();
    const field = JSON.parse(fs.readFileSync(truth, 'utf8'));
    field.stars = field.stars.map(([x, y, peak, fwhm, beta, r, g, b, saturated]) => ({ x, y, peak, fwhm, beta, r, g, b, saturated }));
    return { samples, field };
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

module.exports = { nebulaField };
