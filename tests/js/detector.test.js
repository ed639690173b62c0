'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadAddon } = require('./helpers/addon.js');

test('the star detection self-test passes from JavaScript', () => {
  const answer = loadAddon().analyze_stars_self_test();
  assert.equal(typeof answer, 'string');
  assert.ok(answer.startsWith('PASS|'), answer);
  assert.match(answer, /dense faint-field recall=\d\.\d{3}, false positives=\d+$/);
});
