'use strict';
// Loads the add-on through the Node-API host stand-in. The build passes both
// paths; the defaults fit the release preset.
const path = require('node:path');

const root = path.resolve(__dirname, '..', '..', '..');
const hostPath = process.env.VELMORA_HOST ||
  path.join(root, 'build/release/platform/node/velmora_host.node');
const addonPath = process.env.VELMORA_ADDON ||
  path.join(root, 'build/release/native/windows/src/velmora_addon.so');

let cached = null;
function loadAddon() {
  if (!cached) cached = require(hostPath).load(addonPath);
  return cached;
}

module.exports = { loadAddon, addonPath, hostPath };
