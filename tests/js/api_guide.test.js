'use strict';
// Runs every `js` example of docs/API.md as written, with the names the guide
// promises: `addon`, a scratch folder `dir` and, where used, `lights`.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { loadAddon } = require('./helpers/addon.js');
const frames = require('./helpers/frames.js');
const jobs = require('./helpers/jobs.js');

const guidePath = path.resolve(__dirname, '..', '..', 'docs', 'API.md');

// Each fenced `js` block with the heading it stands under.
function examples(text) {
  const found = [];
  let heading = '';
  let block = null;
  for (const line of text.split('\n')) {
    if (block) {
      if (line.startsWith('```')) {
        found.push({ heading, code: block.join('\n') });
        block = null;
      } else {
        block.push(line);
      }
    } else if (line.startsWith('#')) {
      heading = line.replace(/^#+\s*/, '');
    } else if (line.startsWith('```js')) {
      block = [];
    }
  }
  assert.equal(block, null, 'an example block is not closed');
  return found;
}

const AsyncFunction = Object.getPrototypeOf(async () => {}).constructor;
const list = examples(fs.readFileSync(guidePath, 'utf8'));

test('the guide has an example for each family', () => {
  const headings = new Set(list.map((e) => e.heading));
  for (const family of ['A first stack in ten lines', 'Diagnostics and version', 'Live caches: sending the document',
    'Arcsinh', 'Dynamic Contrast', 'Milky Way', 'Orton', 'Analyze Stars and Star Reduction', 'Star Glow', 'GPU']) {
    assert.ok(headings.has(family), `no example under "${family}"`);
  }
});

list.forEach(({ heading, code }, index) => {
  test(`guide example ${index + 1} (${heading}) runs as written`, async (t) => {
    const dir = jobs.scratchDir(t, 'velmora-guide-');
    let lights = [];
    if (/\blights\b/.test(code)) {
      const width = 320;
      const height = 240;
      const made = frames.makeLights({ width, height, count: 4, stars: 400, noise: 300, seed: 3 });
      lights = jobs.writeTiffFrames(dir, 'light', width, height, made.lights);
    }
    const run = new AsyncFunction('addon', 'dir', 'lights', 'assert', 'fs', 'path', code);
    await run(loadAddon(), dir, lights, assert, fs, path);
  });
});
