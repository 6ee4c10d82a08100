'use strict';

// Only the USB-serial transport of the reference host would construct a port itself; the interop
// driver never uses that transport.
class SerialPort {
  constructor() {
    throw new Error('no serial ports here: the interop driver supplies its own byte stream');
  }

  static list() {
    return Promise.resolve([]);
  }
}

module.exports = SerialPort;
