'use strict';
// Loads the add-on the way the plugin's script side would and shows what it offers.
const path = require('node:path');

const root = path.resolve(__dirname, '..');
const host = require(path.join(root, 'build/release/platform/node/velmora_host.node'));
const addon = host.load(path.join(root, 'build/release/native/windows/src/velmora_addon.so'));

console.log(`version:   ${addon.my_function()}`);
console.log(`processor: ${addon.cpu_brand()}`);
const names = Object.keys(addon);
console.log(`functions: ${names.length}`);
for (const name of names) console.log(`  ${name}`);
