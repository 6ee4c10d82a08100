'use strict';

// Drives the package family's simulated bootloader with an independent host: the reference
// object-transfer DFU host from the npm registry (pc-nrf-dfu-js), over its SLIP serial transport,
// with the bridge executable standing in for the serial port. Two sessions share the device's
// objects through the bridge's state file: the first stops when the device drops off the bus
// after a given number of bytes, the second must resume and finish.
//
//   node secure_dfu_interop.js BRIDGE PACKAGE WORK_DIR UNPLUG_AFTER_BYTES [MTU]
//
// Writes WORK_DIR/session1.txt and session2.txt (the bridge's reports) and prints one line per
// session. Exit status 0 when the first session failed and the second succeeded.
//
// With UNPLUG_AFTER_BYTES "once", one session runs from the state the caller left in
// WORK_DIR/bridge.state and reports to WORK_DIR/once.txt; exit status 0 when it succeeded.

const { spawn } = require('child_process');
const { EventEmitter } = require('events');
const fs = require('fs');
const path = require('path');
const { DfuUpdates, DfuTransportSerial, DfuOperation } = require('pc-nrf-dfu-js');

// The little of a serial port the host's transport uses, over a child process's pipes.
class ChildPort extends EventEmitter {
  constructor(child) {
    super();
    this.child = child;
    this.isOpen = false;
    child.stdout.on('data', (data) => this.emit('data', data));
    // The device may leave while a write is under way.
    child.stdin.on('error', () => {});
  }

  open(callback) {
    this.isOpen = true;
    callback(null);
  }

  write(data) {
    if (this.child.exitCode === null && !this.child.stdin.destroyed) this.child.stdin.write(data);
    return true;
  }

  close(callback) {
    this.isOpen = false;
    if (!this.child.stdin.destroyed) this.child.stdin.end();
    if (callback) callback(null);
  }
}

async function runSession(bridge, args, updates) {
  const child = spawn(bridge, args, { stdio: ['pipe', 'pipe', 'inherit'] });
  const exited = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
  const port = new ChildPort(child);
  const transport = new DfuTransportSerial(port, 16);
  const operation = new DfuOperation(updates, transport);
  let outcome;
  try {
    await Promise.race([
      operation.start(),
      exited.then((code) => {
        throw new Error(`the device left (bridge ended with ${code})`);
      }),
    ]);
    outcome = 'ok';
  } catch (error) {
    outcome = `failed: ${error && error.message ? error.message : error}`;
  }
  port.close();
  return { outcome, code: await exited };
}

async function main() {
  const [bridge, packagePath, workDir, unplugAfter, mtu] = process.argv.slice(2);
  if (!bridge || !packagePath || !workDir || !unplugAfter) {
    console.error('usage: node secure_dfu_interop.js BRIDGE PACKAGE WORK_DIR UNPLUG_AFTER [MTU]');
    process.exit(2);
  }
  const updates = await DfuUpdates.fromZipFilePath(packagePath);
  const state = path.join(workDir, 'bridge.state');
  const common = ['--state', state].concat(mtu ? ['--mtu', mtu] : []);
  if (unplugAfter === 'once') {
    const once = await runSession(
      bridge,
      common.concat(['--report', path.join(workDir, 'once.txt')]),
      updates,
    );
    console.log(`session: ${once.outcome}; bridge exit ${once.code}`);
    process.exit(once.outcome === 'ok' && once.code === 0 ? 0 : 1);
  }
  fs.rmSync(state, { force: true });

  const first = await runSession(
    bridge,
    common.concat(['--report', path.join(workDir, 'session1.txt'), '--unplug-after', unplugAfter]),
    updates,
  );
  console.log(`session 1: ${first.outcome}; bridge exit ${first.code}`);
  const second = await runSession(
    bridge,
    common.concat(['--report', path.join(workDir, 'session2.txt')]),
    updates,
  );
  console.log(`session 2: ${second.outcome}; bridge exit ${second.code}`);

  const expected = first.outcome !== 'ok' && second.outcome === 'ok' && first.code === 0
    && second.code === 0;
  // The host keeps read timers running after a failed session; they must not hold the exit.
  process.exit(expected ? 0 : 1);
}

main().catch((error) => {
  console.error(error);
  process.exit(2);
});
