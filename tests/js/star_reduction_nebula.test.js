'use strict';
// Star Reduction on a generated, stretched 16-bit emission-nebula frame with
// the truth of every star, as a user would try it: a 600 x 400 preview at
// 100 % and an apply of the whole frame in bands. A viewer's measure decides:
// how far out a star stands 3 noise above the sky around it.
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadAddon } = require('./helpers/addon.js');
const { publish, previewFields } = require('./helpers/live_cache.js');
const { nebulaField } = require('./helpers/nebula_field.js');

const W = 1500;
const H = 1000;

// Linear noise through the stretch's slope at the sky's stretched level.
function noiseAt(field, sky) {
  const k = field.stretch;
  const linear = Math.sinh(Math.min(Math.max(sky, 0), 1) * Math.asinh(k)) / k;
  return field.noiseSigma * k / (Math.sqrt(1 + k * k * linear * linear) * Math.asinh(k));
}

const median = (v) => { const s = [...v].sort((a, b) => a - b); return s.length ? s[Math.floor(s.length / 2)] : 0; };

// Ring medians of luminance above the sky ring [ring, ring + 6), in an image
// of `width` columns whose sample (x, y) reads through `at`.
function profile(at, width, height, star, ring) {
  const rings = Array.from({ length: ring + 1 }, () => []);
  const sky = [];
  const cx = Math.round(star.x);
  const cy = Math.round(star.y);
  for (let y = Math.max(cy - ring - 7, 0); y <= Math.min(cy + ring + 7, height - 1); y++) {
    for (let x = Math.max(cx - ring - 7, 0); x <= Math.min(cx + ring + 7, width - 1); x++) {
      const [r, g, b] = at(x, y);
      const l = 0.2126 * r + 0.7152 * g + 0.0722 * b;
      const d = Math.hypot(x - star.x, y - star.y);
      if (d >= ring && d < ring + 6) sky.push(l);
      if (d < ring + 1) rings[Math.floor(d)].push(l);
    }
  }
  const level = median(sky);
  return { sky: level, excess: rings.map((v) => median(v) - level) };
}

function visibleRadius(excess, noise) {
  const t = 3 * noise;
  for (let k = 0; k < excess.length; k++) {
    if (excess[k] > t) continue;
    return k === 0 ? 0 : k - 1 + (excess[k - 1] - t) / Math.max(excess[k - 1] - excess[k], 1e-12);
  }
  return excess.length;
}

// The stars a viewer can measure: visible out to 2 pixels by the truth, no
// bright neighbour within 18 pixels, and a sky ring that the truth agrees with.
function measurableStars(field, samples, inside) {
  const at = (x, y) => { const i = (y * W + x) * 3; return [samples[i] / 65535, samples[i + 1] / 65535, samples[i + 2] / 65535]; };
  const out = [];
  for (const star of field.stars) {
    const alpha = star.fwhm / (2 * Math.sqrt(2 ** (1 / star.beta) - 1));
    const expected = alpha * Math.sqrt(Math.max((star.peak / (3 * field.noiseSigma)) ** (1 / star.beta) - 1, 0));
    if (expected < 2 || !inside(star, 22)) continue;
    if (field.stars.some((o) => o !== star && o.peak > 0.2 * star.peak && Math.hypot(o.x - star.x, o.y - star.y) < 18)) continue;
    const before = profile(at, W, H, star, 14);
    const noise = noiseAt(field, before.sky);
    const radius = visibleRadius(before.excess, noise);
    if (Math.abs(radius - expected) > 0.5 * expected + 1) continue;
    out.push({ star, noise, radius });
  }
  return out;
}

// A reduced profile steps where it rises again by more than the source's
// own profile does there (quantised ring medians of the source rise too), or
// sinks below the sky where the source did not.
function judge(measured, at, width, height, sourceAt, shift = { x: 0, y: 0 }) {
  const radii = [];
  let stepped = 0;
  for (const m of measured) {
    const star = { x: m.star.x - shift.x, y: m.star.y - shift.y };
    const after = profile(at, width, height, star, 14);
    const before = profile(sourceAt, width, height, star, 14);
    radii.push(visibleRadius(after.excess, m.noise));
    for (let k = 1; k < after.excess.length; k++) {
      const rise = Math.max(before.excess[k] - before.excess[k - 1], 0);
      const darker = after.excess[k] < -2 * m.noise && before.excess[k] >= -2 * m.noise;
      if (darker || after.excess[k] > after.excess[k - 1] + rise + 1.5 * m.noise) { stepped++; break; }
    }
  }
  return { before: median(measured.map((m) => m.radius)), after: median(radii), stepped };
}

const maximum = { reduction: 100, smallReduction: 100, mediumReduction: 100, largeReduction: 100, saturatedReduction: 100 };

test('Star Reduction makes the stars of a nebula frame smaller, in the preview and in the apply', async () => {
  const addon = loadAddon();
  const { samples, field } = nebulaField(W, H);
  const generation = publish(addon, W, H, samples, 16);

  // A 600 x 400 region at 100 %.
  const region = { regionLeft: 450, regionTop: 300, regionRight: 1050, regionBottom: 700 };
  const inRegion = (s, margin) => s.x > region.regionLeft + margin && s.x < region.regionRight - margin &&
    s.y > region.regionTop + margin && s.y < region.regionBottom - margin;
  const regional = measurableStars(field, samples, inRegion);
  assert.ok(regional.length >= 20, `only ${regional.length} measurable stars in the region`);
  const previewOf = async (settings) => previewFields(await addon.preview_star_reduction_async(JSON.stringify({
    ...region, ...settings, generation, targetWidth: 600, targetHeight: 400, processingDevice: 'cpu',
  })));
  const source = await previewOf({ reduction: 0 });
  const sourceAt = (x, y) => { const i = (y * 600 + x) * 3; return [source.pixels[i] / 255, source.pixels[i + 1] / 255, source.pixels[i + 2] / 255]; };
  for (const [settings, most] of [[{}, 0.75], [maximum, 0.6]]) {
    const preview = previewFields(await addon.preview_star_reduction_async(JSON.stringify({
      ...region, ...settings, generation, targetWidth: 600, targetHeight: 400, processingDevice: 'cpu',
    })));
    assert.deepEqual([preview.width, preview.height], [600, 400]);
    const at = (x, y) => { const i = (y * 600 + x) * 3; return [preview.pixels[i] / 255, preview.pixels[i + 1] / 255, preview.pixels[i + 2] / 255]; };
    const seen = judge(regional, at, 600, 400, sourceAt, { x: region.regionLeft, y: region.regionTop });
    assert.ok(seen.after <= most * seen.before, `preview ${JSON.stringify(settings)}: median visible radius ${seen.before} -> ${seen.after}`);
    assert.ok(seen.stepped <= regional.length / 5, `preview: ${seen.stepped} of ${regional.length} profiles step or ring`);
  }

  // The whole frame at the defaults, in bands of 250 rows.
  const reduced = new Uint16Array(W * H * 3);
  for (let top = 0; top < H; top += 250) {
    const band = new Uint16Array(await addon.apply_star_reduction_buffer_async(JSON.stringify({
      generation, width: W, height: 250, sourceTop: top, componentSize: 16,
    })));
    reduced.set(band, top * W * 3);
  }
  for (let i = 0; i < reduced.length; i++) if (reduced[i] > samples[i]) assert.fail(`the apply brightened sample ${i}`);
  const whole = measurableStars(field, samples, (s, margin) => s.x > margin && s.x < W - margin && s.y > margin && s.y < H - margin);
  const at = (x, y) => { const i = (y * W + x) * 3; return [reduced[i] / 65535, reduced[i + 1] / 65535, reduced[i + 2] / 65535]; };
  const wholeAt = (x, y) => { const i = (y * W + x) * 3; return [samples[i] / 65535, samples[i + 1] / 65535, samples[i + 2] / 65535]; };
  const seen = judge(whole, at, W, H, wholeAt);
  assert.ok(whole.length >= 100, `only ${whole.length} measurable stars`);
  assert.ok(seen.after <= 0.75 * seen.before, `apply: median visible radius ${seen.before} -> ${seen.after}`);
  assert.ok(seen.stepped <= whole.length / 5, `apply: ${seen.stepped} of ${whole.length} profiles step or ring`);
});
