'use strict';
// The live source caches and the cache preview end to end: pixels go in as
// ArrayBuffer and base64 chunks, come back as a resampled region, and every
// refusal arrives as an error object.
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadAddon } = require('./helpers/addon.js');

const CHUNK = 1 << 20;

// Nearest integer, halves away from zero, for values in [0, 255].
function roundByte(v) {
  let whole = Math.trunc(v);
  if (v - whole >= 0.5) whole += 1;
  return Math.min(Math.max(whole, 0), 255);
}

// 16-bit RGB test pattern: gradients with a high-frequency term so that an
// off-by-one row, column or level shows in the result.
function makeSource16(width, height) {
  const samples = new Uint16Array(width * height * 3);
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      const i = (y * width + x) * 3;
      samples[i] = (x * 27 + y * 3 + ((x * 7919 + y * 104729) % 4099)) % 65536;
      samples[i + 1] = (y * 40 + ((x * y) % 9973)) % 65536;
      samples[i + 2] = 65535 - ((x * 13 + y * 17) % 65536);
    }
  }
  return samples;
}

function to8(samples16) {
  const out = new Uint8Array(samples16.length);
  for (let i = 0; i < samples16.length; i++) out[i] = Math.floor((samples16[i] * 255 + 32767) / 65535);
  return out;
}

function halve(src, sw, sh) {
  const lw = Math.max(Math.floor((sw + 1) / 2), 1);
  const lh = Math.max(Math.floor((sh + 1) / 2), 1);
  const out = new Uint8Array(lw * lh * 3);
  for (let y = 0; y < lh; y++) {
    const y0 = Math.min(2 * y, sh - 1);
    const y1 = Math.min(y0 + 1, sh - 1);
    for (let x = 0; x < lw; x++) {
      const x0 = Math.min(2 * x, sw - 1);
      const x1 = Math.min(x0 + 1, sw - 1);
      for (let c = 0; c < 3; c++) {
        const sum = src[(y0 * sw + x0) * 3 + c] + src[(y0 * sw + x1) * 3 + c] +
          src[(y1 * sw + x0) * 3 + c] + src[(y1 * sw + x1) * 3 + c] + 2;
        out[(y * lw + x) * 3 + c] = Math.floor(sum / 4);
      }
    }
  }
  return { width: lw, height: lh, pixels: out };
}

function pyramid(pixels, width, height) {
  const levels = [];
  let source = { width, height, pixels };
  while (source.width > 1024 || source.height > 1024) {
    source = halve(source.pixels, source.width, source.height);
    levels.push(source);
  }
  return levels;
}

// The expected preview of the region [left, right) x [top, bottom) at the target size.
function expectedPreview(full, W, H, levels, region, tw, th) {
  const rw = region.right - region.left;
  const rh = region.bottom - region.top;
  let src = { width: W, height: H, pixels: full };
  for (const level of levels) {
    if (level.width * rw / W + 0.5 >= tw && level.height * rh / H + 0.5 >= th) src = level;
    else break;
  }
  const tap = (o, size, target, start, levelSize, sourceSize) => {
    const pos = ((o + 0.5) * size / target + start) * (levelSize / sourceSize) - 0.5;
    const below = Math.floor(pos);
    const a = Math.min(Math.max(below, 0), levelSize - 1);
    return [a, Math.min(a + 1, levelSize - 1), Math.min(Math.max(pos - below, 0), 1)];
  };
  const out = new Uint8Array(tw * th * 3);
  const s = (x, y, c) => src.pixels[(y * src.width + x) * 3 + c];
  for (let oy = 0; oy < th; oy++) {
    const [y0, y1, fy] = tap(oy, rh, th, region.top, src.height, H);
    for (let ox = 0; ox < tw; ox++) {
      const [x0, x1, fx] = tap(ox, rw, tw, region.left, src.width, W);
      for (let c = 0; c < 3; c++) {
        const a = s(x0, y0, c) + (s(x1, y0, c) - s(x0, y0, c)) * fx;
        const b = s(x0, y1, c) + (s(x1, y1, c) - s(x0, y1, c)) * fx;
        out[(oy * tw + ox) * 3 + c] = roundByte(a + (b - a) * fy);
      }
    }
  }
  return { pixels: out, levelWidth: src.width };
}

function sendInBufferChunks(addon, token, bytes) {
  let received = '0';
  for (let offset = 0; offset < bytes.byteLength; offset += CHUNK) {
    const end = Math.min(offset + CHUNK, bytes.byteLength);
    // A fresh ArrayBuffer per chunk, as the script side slices its document.
    const slice = bytes.buffer.slice(bytes.byteOffset + offset, bytes.byteOffset + end);
    received = addon.live_cache_chunk_buffer(`${token}|${offset}`, slice);
    assert.equal(typeof received, 'string', received && received.message);
  }
  return received;
}

test('a 16-bit document sent in ArrayBuffer chunks previews a region at the target size', async () => {
  const addon = loadAddon();
  const W = 2400;
  const H = 1600;
  const samples = makeSource16(W, H);
  const bytes = new Uint8Array(samples.buffer);

  const token = addon.star_glow_cache_begin(`${W}|${H}|16`);  // the Star Glow alias is the same function
  assert.match(token, /^[1-9]\d*$/);
  assert.equal(sendInBufferChunks(addon, token, bytes), String(bytes.byteLength));
  const revision = addon.live_cache_commit(token);
  assert.match(revision, /^[1-9]\d*$/);

  const full = to8(samples);
  const levels = pyramid(full, W, H);
  assert.deepEqual(levels.map((l) => [l.width, l.height]), [[1200, 800], [600, 400]]);

  const cases = [
    { region: { left: 300, top: 200, right: 2100, bottom: 1400 }, tw: 450, th: 300, level: 600 },
    { region: { left: 1000, top: 700, right: 1100, bottom: 760 }, tw: 333, th: 171, level: 2400 },
    { region: { left: 0, top: 0, right: 2400, bottom: 1600 }, tw: 1100, th: 700, level: 1200 },
  ];
  for (const { region, tw, th, level } of cases) {
    const answer = await addon.live_cache_preview_async(JSON.stringify({
      generation: Number(revision),
      regionLeft: region.left, regionTop: region.top, regionRight: region.right, regionBottom: region.bottom,
      targetWidth: tw, targetHeight: th,
    }));
    assert.equal(typeof answer, 'string');
    const [w, h, b64] = answer.split('|');
    assert.equal(w, String(tw));
    assert.equal(h, String(th));
    const got = Buffer.from(b64, 'base64');
    const expected = expectedPreview(full, W, H, levels, region, tw, th);
    assert.equal(expected.levelWidth, level);
    assert.equal(got.length, tw * th * 3);
    assert.ok(Buffer.compare(got, Buffer.from(expected.pixels)) === 0, `pixels of ${JSON.stringify(region)}`);
  }
});

test('a preview superseded by a newer generation resolves true', async () => {
  const addon = loadAddon();
  const token = addon.live_cache_begin('3|2');
  addon.live_cache_chunk(`${token}|0|${Buffer.from([1, 2, 3, 4, 5, 6, 7, 8, 9]).toString('base64')}`);
  addon.live_cache_chunk(`${token}|9|${Buffer.from([10, 11, 12, 13, 14, 15, 16, 17, 18]).toString('base64')}`);
  const revision = Number(addon.live_cache_commit(token));

  const g = Number(addon.live_set_preview_generation('')) + 10;
  const request = (cancelGeneration) => JSON.stringify({ generation: revision, cancelGeneration, targetWidth: 3, targetHeight: 2 });
  const current = await addon.live_cache_preview_async(request(g));
  assert.equal(current, `3|2|${Buffer.from([...Array(18).keys()].map((i) => i + 1)).toString('base64')}`);

  assert.equal(addon.live_set_preview_generation(String(g + 1)), String(g + 1));
  assert.equal(await addon.live_cache_preview_async(request(g)), true);
  // A newer request supersedes too, and lower generations never lower the counter.
  assert.equal(await addon.live_cache_preview_async(request(g + 2)), `3|2|${current.split('|')[2]}`);
  assert.equal(addon.live_set_preview_generation(String(g)), String(g + 2));
  assert.equal(await addon.live_cache_preview_async(request(g + 1)), true);

  await assert.rejects(addon.live_cache_preview_async(JSON.stringify({ generation: revision + 1, targetWidth: 1, targetHeight: 1 })),
    (reason) => reason === 'Live cache preview failed: The shared live source cache is unavailable or stale.');
  await assert.rejects(addon.live_cache_preview_async('generation=1'),
    (reason) => reason === 'Live cache preview failed: Invalid shared live source preview payload.');
});

test('cache and preview refusals come back as error objects with the system texts', () => {
  const addon = loadAddon();
  const errorOf = (value) => {
    assert.ok(value instanceof Error, `expected an error object, got ${value}`);
    assert.equal(value.code, '-1');
    return value.message;
  };
  assert.equal(errorOf(addon.live_cache_chunk_buffer('1|0')),
    'Star Glow binary cache transfer requires metadata and an ArrayBuffer.');
  assert.equal(errorOf(addon.star_glow_cache_chunk_buffer('1|0', 'AAAA')),
    'Star Glow binary cache transfer requires an ArrayBuffer. live_cache_chunk_buffer ' +
    '(star_glow_cache_chunk_buffer) expects the chunk as an ArrayBuffer, not a text.');
  assert.equal(errorOf(addon.live_cache_chunk_buffer(5, new ArrayBuffer(3))),
    'live_cache_chunk_buffer (star_glow_cache_chunk_buffer) expects its metadata as a text, not a number.');
  assert.equal(errorOf(addon.arcsinh_viewport_cache_chunk_buffer('1|0')),
    'Arcsinh viewport binary cache transfer requires metadata and an ArrayBuffer.');
  assert.equal(errorOf(addon.arcsinh_overview_cache_chunk_buffer('1|0', [1, 2])),
    'Arcsinh overview binary cache transfer requires an ArrayBuffer. arcsinh_overview_cache_chunk_buffer expects ' +
    'the chunk as an ArrayBuffer, not an array.');
  assert.equal(errorOf(addon.live_cache_begin('10')), 'Invalid shared live transfer begin payload.');
  assert.equal(errorOf(addon.live_cache_begin('10|10|24')), 'Shared live cache supports only 8-, 16- or 32-bit components.');
  assert.equal(errorOf(addon.live_cache_commit('0')), 'The Star Glow transfer token is no longer valid.');
  assert.equal(errorOf(addon.live_cache_source('2|1|AAAA')), 'Invalid Star Glow RGB source length. Expected 6 bytes, received 3.');
  assert.equal(errorOf(addon.arcsinh_overview_cache_begin('4')), 'Invalid Arcsinh overview transfer begin payload.');
  assert.equal(errorOf(addon.live_set_preview_generation()), 'Live preview generation is required.');
  assert.equal(errorOf(addon.live_set_preview_generation(3)),
    'live_set_preview_generation expects the generation as a text, not a number.');
  assert.equal(errorOf(addon.live_set_preview_generation('-2')),
    'The field "generation" must be a whole number of 0 or more, not "-2".');
  assert.ok(addon.live_cache_preview_async(7) instanceof Error);
  assert.equal(errorOf(addon.preview_invert('50')), 'Invalid preview payload.');
  assert.equal(errorOf(addon.preview_invert('half|AAAA')), 'The field "amount" must be a number, not "half".');
});

test('the Arcsinh caches take chunks of their own and preview_invert inverts RGBA', () => {
  const addon = loadAddon();
  const token = addon.arcsinh_overview_cache_begin('2|2');
  const rgb = new Uint8Array([1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12]);
  assert.equal(addon.arcsinh_overview_cache_chunk_buffer(`${token}|0`, rgb.buffer.slice(0, 5)), '5');
  assert.equal(addon.arcsinh_overview_cache_chunk(`${token}|5|${Buffer.from(rgb.subarray(5)).toString('base64')}`), '12');
  assert.match(addon.arcsinh_overview_cache_commit(token), /^[1-9]\d*$/);
  assert.equal(addon.arcsinh_viewport_cache_commit(token).message, 'The Arcsinh viewport transfer token is no longer valid.');

  const rgba = Buffer.from([0, 100, 255, 42, 30, 60, 90, 7, 5]);
  const inverted = Buffer.from(addon.preview_invert(`100|${rgba.toString('base64')}`), 'base64');
  assert.deepEqual([...inverted], [255, 155, 0, 42, 225, 195, 165, 7, 5]);
  const half = Buffer.from(addon.preview_invert(`50|${rgba.toString('base64')}`), 'base64');
  assert.deepEqual([...half], [128, 128, 128, 42, 128, 128, 128, 7, 5]);
});
