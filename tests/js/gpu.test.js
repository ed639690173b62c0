'use strict';
// GPU probe and self-test on the machine's Vulkan device; the software device
// (Mesa's, installed by scripts/bootstrap) is admitted for the test.
process.env.VELMORA_GPU_ALLOW_SOFTWARE = '1';

const test = require('node:test');
const assert = require('node:assert/strict');
const { loadAddon } = require('./helpers/addon');

test('gpu_probe_devices lists the admitted devices as JSON', () => {
  const probe = JSON.parse(loadAddon().gpu_probe_devices());
  assert.equal(probe.status, 'ok');
  assert.equal(probe.backend, 'D3D12');
  assert.ok(probe.devices.length >= 1, 'a Vulkan device is expected (mesa-vulkan-drivers)');
  probe.devices.forEach((device, i) => {
    assert.equal(device.index, i);
    assert.equal(typeof device.name, 'string');
    assert.match(device.featureLevel, /^(11_0|11_1|12_0|12_1)$/);
  });
});

test('gpu_self_test_async runs the probe shader on the device and verifies it', async () => {
  const answer = JSON.parse(await loadAddon().gpu_self_test_async('0|262144|4'));
  assert.equal(answer.status, 'ok');
  assert.equal(answer.verified, true);
  assert.equal(answer.elements, 262144);
  assert.equal(answer.iterations, 4);
  assert.ok(answer.maxError < 1e-5);
});

test('gpu_self_test_async rejects a request it cannot serve', async () => {
  await assert.rejects(loadAddon().gpu_self_test_async('99'),
    (e) => e === 'GPU self-test failed: The requested GPU adapter index is not available.');
  await assert.rejects(loadAddon().gpu_self_test_async('0||8'),
    (e) => e === 'GPU self-test failed: The field "elements" must be a whole number, not "".');
});
