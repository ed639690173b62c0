'use strict';
// Synthetic Light frames for the stack job, and the image files around it:
// 16-bit gray TIFF writing and reading (uncompressed, or LZW with or without
// the horizontal predictor, as OpenCV writes them), 8- or 16-bit RGB TIFF
// writing and 8-bit gray PNG writing.
const fs = require('node:fs');
const zlib = require('node:zlib');

function random(seed) {
  let s = seed >>> 0;
  return () => ((s = (Math.imul(s, 1664525) + 1013904223) >>> 0) / 4294967296);
}

function gaussian(rand) {
  const u = Math.max(rand(), 1e-12);
  return Math.sqrt(-2 * Math.log(u)) * Math.cos(2 * Math.PI * rand());
}

// A star field with known stars, in 0..65535 units (floats).
function starCatalog(width, height, count, seed) {
  const rand = random(seed);
  const stars = [];
  for (let k = 0; k < count; k++) {
    stars.push({ x: 20 + rand() * (width - 40), y: 20 + rand() * (height - 40), peak: 9000 + 40000 * rand() ** 2 });
  }
  return stars;
}

function renderStars(width, height, stars, dx, dy, background) {
  const img = new Float64Array(width * height).fill(background);
  const sigma = 1.1;
  for (const s of stars) {
    const cx = s.x + dx;
    const cy = s.y + dy;
    for (let y = Math.max(0, Math.floor(cy - 5)); y <= Math.min(height - 1, Math.ceil(cy + 5)); y++) {
      for (let x = Math.max(0, Math.floor(cx - 5)); x <= Math.min(width - 1, Math.ceil(cx + 5)); x++) {
        img[y * width + x] += s.peak * Math.exp(-((x - cx) ** 2 + (y - cy) ** 2) / (2 * sigma * sigma));
      }
    }
  }
  return img;
}

// Light k: the field shifted by (1.5 k, -k) px with its own sky noise; the
// light with `streakIndex` also carries a bright diagonal satellite trail.
function makeLights({ width, height, count, stars, noise, streakIndex, seed }) {
  const catalog = starCatalog(width, height, stars, seed);
  const truth = renderStars(width, height, catalog, 0, 0, 3000);
  const lights = [];
  for (let k = 0; k < count; k++) {
    const img = renderStars(width, height, catalog, 1.5 * k, -1.0 * k, 3000);
    const rand = random(seed + 1000 + k);
    for (let i = 0; i < img.length; i++) img[i] += noise * gaussian(rand);
    if (k === streakIndex) {
      for (let x = 0; x < width; x++) {
        const yc = Math.round(height * 0.2 + x * 0.5);
        for (let y = yc - 1; y <= yc + 1; y++) if (y >= 0 && y < height) img[y * width + x] += 20000;
      }
    }
    const out = new Uint16Array(img.length);
    for (let i = 0; i < img.length; i++) out[i] = Math.max(0, Math.min(65535, Math.round(img[i])));
    lights.push(out);
  }
  return { truth, lights };
}

// The pixels a light's streak crosses, on the reference grid of light k.
function streakPixels(width, height, k) {
  const pixels = [];
  for (let x = 40; x < width - 40; x += 7) {
    const y = Math.round(height * 0.2 + x * 0.5);
    if (y > 40 && y < height - 40) pixels.push([x - 1.5 * k, y + k]);
  }
  return pixels;
}

function writeTiff16(file, width, height, samples) {
  const entries = [
    [256, 4, width], [257, 4, height], [258, 3, 16], [259, 3, 1], [262, 3, 1],
    [273, 4, 8 + 2 + 10 * 12 + 4], [277, 3, 1], [278, 4, height], [279, 4, width * height * 2], [284, 3, 1],
  ];
  const header = Buffer.alloc(8 + 2 + entries.length * 12 + 4);
  header.write('II', 0);
  header.writeUInt16LE(42, 2);
  header.writeUInt32LE(8, 4);
  header.writeUInt16LE(entries.length, 8);
  entries.forEach(([tag, type, value], i) => {
    const at = 10 + i * 12;
    header.writeUInt16LE(tag, at);
    header.writeUInt16LE(type, at + 2);
    header.writeUInt32LE(1, at + 4);
    if (type === 3) header.writeUInt16LE(value, at + 8); else header.writeUInt32LE(value, at + 8);
  });
  const data = Buffer.from(samples.buffer, samples.byteOffset, samples.byteLength);
  fs.writeFileSync(file, Buffer.concat([header, data]));
}

// An uncompressed interleaved RGB TIFF, little-endian, one strip, of 8-bit
// (Uint8Array) or 16-bit (Uint16Array) samples.
function tiffRgb(width, height, samples) {
  const bytesPerSample = samples.BYTES_PER_ELEMENT;
  const entries = [
    [256, 4, 1, width], [257, 4, 1, height], [258, 3, 3, 0], [259, 3, 1, 1], [262, 3, 1, 2],
    [273, 4, 1, 0], [277, 3, 1, 3], [278, 4, 1, height], [279, 4, 1, samples.length * bytesPerSample], [284, 3, 1, 1],
  ];
  const bitsOffset = 8 + 2 + entries.length * 12 + 4;
  const dataOffset = bitsOffset + 6;
  const out = Buffer.alloc(dataOffset + samples.length * bytesPerSample);
  out.write('II', 0, 'ascii');
  out.writeUInt16LE(42, 2);
  out.writeUInt32LE(8, 4);
  out.writeUInt16LE(entries.length, 8);
  entries.forEach(([tag, type, count, value], i) => {
    const at = 10 + i * 12;
    out.writeUInt16LE(tag, at);
    out.writeUInt16LE(type, at + 2);
    out.writeUInt32LE(count, at + 4);
    const v = tag === 258 ? bitsOffset : tag === 273 ? dataOffset : value;
    if (type === 3 && count === 1) out.writeUInt16LE(v, at + 8); else out.writeUInt32LE(v, at + 8);
  });
  for (let c = 0; c < 3; c++) out.writeUInt16LE(8 * bytesPerSample, bitsOffset + c * 2);
  if (bytesPerSample === 1) {
    Buffer.from(samples.buffer, samples.byteOffset, samples.length).copy(out, dataOffset);
  } else {
    for (let i = 0; i < samples.length; i++) out.writeUInt16LE(samples[i], dataOffset + i * 2);
  }
  return out;
}

function lzwDecode(input, expected) {
  const out = Buffer.alloc(expected);
  let outLen = 0;
  let table = [];
  const reset = () => {
    table = [];
    for (let i = 0; i < 256; i++) table.push(Buffer.from([i]));
    table.push(null, null);
  };
  reset();
  let bitPos = 0;
  let width = 9;
  let previous = null;
  const read = () => {
    let code = 0;
    for (let i = 0; i < width; i++) {
      const byte = input[(bitPos + i) >> 3];
      code = (code << 1) | ((byte >> (7 - ((bitPos + i) & 7))) & 1);
    }
    bitPos += width;
    return code;
  };
  while (bitPos + width <= input.length * 8) {
    const code = read();
    if (code === 257) break;
    if (code === 256) {
      reset();
      width = 9;
      previous = null;
      continue;
    }
    let entry;
    if (code < table.length && table[code]) entry = table[code];
    else entry = Buffer.concat([previous, previous.subarray(0, 1)]);
    entry.copy(out, outLen, 0, Math.min(entry.length, expected - outLen));
    outLen += entry.length;
    if (previous) table.push(Buffer.concat([previous, entry.subarray(0, 1)]));
    previous = entry;
    if (table.length + 1 >= 1 << width && width < 12) width++;
  }
  return out;
}

// A one-channel little-endian TIFF of 16-bit integers, or of 32-bit floats
// (0..1, as a stack is written when the integer form would lose precision;
// uncompressed), in 16-bit units: { width, height, samples, float }.
function readTiff16(file) {
  const buf = fs.readFileSync(file);
  if (buf.toString('latin1', 0, 2) !== 'II') throw new Error('only little-endian TIFF');
  const ifd = buf.readUInt32LE(4);
  const count = buf.readUInt16LE(ifd);
  const tags = {};
  for (let i = 0; i < count; i++) {
    const at = ifd + 2 + i * 12;
    const tag = buf.readUInt16LE(at);
    const type = buf.readUInt16LE(at + 2);
    const n = buf.readUInt32LE(at + 4);
    const size = type === 3 ? 2 : 4;
    const valueAt = n * size <= 4 ? at + 8 : buf.readUInt32LE(at + 8);
    const values = [];
    for (let k = 0; k < n; k++) values.push(size === 2 ? buf.readUInt16LE(valueAt + 2 * k) : buf.readUInt32LE(valueAt + 4 * k));
    tags[tag] = values;
  }
  const width = tags[256][0];
  const height = tags[257][0];
  if ((tags[277] || [1])[0] !== 1) throw new Error('only one-channel TIFF');
  if (tags[258][0] === 32 && (tags[339] || [1])[0] === 3) {
    if ((tags[259] || [1])[0] !== 1) throw new Error('only uncompressed float TIFF');
    const rowsPerStrip = (tags[278] || [height])[0];
    const samples = new Float64Array(width * height);
    let at = 0;
    tags[273].forEach((offset, s) => {
      const rows = Math.min(rowsPerStrip, height - s * rowsPerStrip);
      for (let k = 0; k < rows * width; k++) samples[at++] = buf.readFloatLE(offset + 4 * k) * 65535;
    });
    return { width, height, samples, float: true };
  }
  if (tags[258][0] !== 16) throw new Error('only 16-bit or 32-bit float gray TIFF');
  const compression = (tags[259] || [1])[0];
  const predictor = (tags[317] || [1])[0];
  const rowsPerStrip = (tags[278] || [height])[0];
  const samples = new Uint16Array(width * height);
  const bytes = Buffer.from(samples.buffer);
  let written = 0;
  tags[273].forEach((offset, s) => {
    const raw = buf.subarray(offset, offset + tags[279][s]);
    const rows = Math.min(rowsPerStrip, height - s * rowsPerStrip);
    const strip = compression === 5 ? lzwDecode(raw, rows * width * 2) : compression === 1 ? raw : null;
    if (!strip) throw new Error(`TIFF compression ${compression} not supported`);
    strip.copy(bytes, written, 0, rows * width * 2);
    written += rows * width * 2;
  });
  if (predictor === 2) {
    for (let y = 0; y < height; y++) {
      for (let x = 1; x < width; x++) samples[y * width + x] = (samples[y * width + x] + samples[y * width + x - 1]) & 0xffff;
    }
  }
  return { width, height, samples, float: false };
}

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});

function crc32(data) {
  let c = 0xffffffff;
  for (const byte of data) c = CRC_TABLE[(c ^ byte) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

// An 8-bit PNG of `channels` interleaved samples per pixel: 1 (gray) or 3 (RGB).
function writePng8(file, width, height, samples, channels = 1) {
  const chunk = (type, data) => {
    const length = Buffer.alloc(4);
    length.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type, 'latin1'), data]);
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(crc32(body));
    return Buffer.concat([length, body, crc]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr[8] = 8;
  ihdr[9] = channels === 3 ? 2 : 0;
  const row = width * channels;
  const raw = Buffer.alloc((row + 1) * height);
  for (let y = 0; y < height; y++) {
    raw[y * (row + 1)] = 0;
    for (let x = 0; x < row; x++) raw[y * (row + 1) + 1 + x] = samples[y * row + x];
  }
  fs.writeFileSync(file, Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr), chunk('IDAT', zlib.deflateSync(raw)), chunk('IEND', Buffer.alloc(0)),
  ]));
}

// Follows a job's progress file until it reads 100; calls onUpdate with
// (percent, stage, detail) on every change. Rejects when the file goes back.
async function followProgress(file, onUpdate, timeoutMs) {
  const deadline = Date.now() + timeoutMs;
  let last = null;
  let highest = 0;
  for (;;) {
    if (Date.now() > deadline) throw new Error(`job did not end; last progress ${last}`);
    let text = null;
    try {
      text = fs.readFileSync(file, 'utf8');
    } catch {
      text = null;
    }
    const match = text && /^percent=(\d+)\nstage=([^\n]*)\ndetail=([^\n]*)\n/.exec(text);
    if (match && text !== last) {
      last = text;
      const percent = Number(match[1]);
      if (percent < highest) throw new Error(`progress went back from ${highest} to ${percent}`);
      highest = percent;
      onUpdate(percent, match[2], match[3]);
      if (percent === 100) return { percent, stage: match[2], detail: match[3] };
    }
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

// The runner writes the result log just after its last progress: wait for it.
async function waitForText(file, timeoutMs) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const text = fs.existsSync(file) ? fs.readFileSync(file, 'utf8') : '';
    if (text !== '') return text;
    if (Date.now() > deadline) throw new Error(`${file} was not written`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

module.exports = { random, makeLights, streakPixels, writeTiff16, tiffRgb, readTiff16, writePng8, followProgress, waitForText };
