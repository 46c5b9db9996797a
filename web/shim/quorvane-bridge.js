// Injected by the desktop shell into the main window at document start, top
// frame only, before any script of the page runs. Defines
// window.__QUORVANE__ as described in src/lib/bridge/transport.ts.
//
// Calls go to the script message handler "quorvane" (registered with a reply)
// as JSON text {"cmd": ..., "args": {...}}; the reply is the JSON text of an
// envelope {"ok": true, "value": ...} or {"ok": false, "error": "text"}.
// Events arrive as window.__QUORVANE__.__emit(name, payload).
(function () {
  'use strict';
  if (window.__QUORVANE__) return;

  var listeners = new Map();

  function reasonText(reason) {
    if (reason && typeof reason.message === 'string') return reason.message;
    return String(reason);
  }

  function unwrap(command, reply) {
    var envelope;
    try {
      envelope = typeof reply === 'string' ? JSON.parse(reply) : reply;
    } catch (e) {
      throw 'Malformed reply to ' + command;
    }
    if (envelope && envelope.ok === true) {
      return envelope.value === undefined ? null : envelope.value;
    }
    if (envelope && envelope.ok === false) {
      throw typeof envelope.error === 'string' ? envelope.error : JSON.stringify(envelope.error);
    }
    throw 'Malformed reply to ' + command;
  }

  function invoke(command, args) {
    return new Promise(function (resolve, reject) {
      var message;
      try {
        message = JSON.stringify({ cmd: String(command), args: args == null ? {} : args });
        var channel = window.webkit.messageHandlers.quorvane;
        Promise.resolve(channel.postMessage(message)).then(
          function (reply) {
            try {
              resolve(unwrap(command, reply));
            } catch (text) {
              reject(text);
            }
          },
          function (reason) {
            reject(reasonText(reason));
          },
        );
      } catch (reason) {
        // Arguments that cannot become JSON, or no message handler.
        reject(reasonText(reason));
      }
    });
  }

  function listen(event, handler) {
    if (typeof event !== 'string' || typeof handler !== 'function') {
      throw new TypeError('listen needs an event name and a handler function');
    }
    var record = { handler: handler, active: true };
    var records = listeners.get(event);
    if (!records) {
      records = new Set();
      listeners.set(event, records);
    }
    records.add(record);
    return function unlisten() {
      if (!record.active) return;
      record.active = false;
      records.delete(record);
      if (records.size === 0 && listeners.get(event) === records) listeners.delete(event);
    };
  }

  function emit(event, payload) {
    var records = listeners.get(event);
    if (!records) return;
    // A copy, so handlers may unlisten (themselves or others) while running;
    // the active flag keeps an ended listener from being called.
    Array.from(records).forEach(function (record) {
      if (!record.active) return;
      try {
        record.handler(payload);
      } catch (error) {
        // Reported like any uncaught error, without stopping the other handlers.
        setTimeout(function () {
          throw error;
        });
      }
    });
  }

  Object.defineProperty(window, '__QUORVANE__', {
    value: Object.freeze({ invoke: invoke, listen: listen, __emit: emit }),
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();
