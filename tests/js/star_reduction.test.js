'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadAddon } = require('./helpers/addon.js');

test('the Star Reduction self-test joins the engine and detector reports', () => {
  const answer = loadAddon().star_reduction_self_test();
  assert.equal(typeof answer, 'string');
  assert.match(answer, /^PASS\|reduction=identity, adaptive class response, .* passed; detection=.+/);
});
