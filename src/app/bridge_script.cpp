/*
 * Holds the page's half of the bridge as JavaScript text, plus the short function body that
 * delivers events to it. The script sets up the invoke, listen and __emit functions on one frozen
 * object, and the function body later looks that object up by its window property. The two texts
 * must therefore agree on the names __QUORVANE__ and __emit.
 */
#include "app/bridge_script.h"

namespace quorvane::app {
namespace {

// A second run in the same page returns early, so existing listeners survive. Failures in invoke
// become rejected promises with plain text, whether the channel is absent, the arguments cannot be
// serialised or the answer is malformed. emit walks a copy of the list, so handlers may add or
// remove listeners during delivery; the active flag skips one removed midway, and a handler that
// throws is logged without stopping the rest.
constexpr std::string_view kScript = R"JS((() => {
  'use strict';
  if (window.__QUORVANE__) return;
  const UNAVAILABLE = 'The native command bridge is not available';
  const MALFORMED = 'Malformed answer from the native side';
  const messageHandlers = window.webkit && window.webkit.messageHandlers;
  const channel = messageHandlers && messageHandlers.quorvane;
  const listeners = new Map();

  const asText = (reason) => {
    if (typeof reason === 'string') return reason;
    if (reason && typeof reason.message === 'string') return reason.message;
    return String(reason);
  };

  const unwrap = (reply) => {
    let envelope;
    try {
      envelope = JSON.parse(reply);
    } catch (_) {
      throw MALFORMED;
    }
    if (envelope && envelope.ok === true) return envelope.value === undefined ? null : envelope.value;
    if (envelope && envelope.ok === false && typeof envelope.error === 'string') throw envelope.error;
    throw MALFORMED;
  };

  const invoke = (cmd, args) => {
    if (!channel) return Promise.reject(UNAVAILABLE);
    let message;
    try {
      message = JSON.stringify({ cmd: String(cmd), args: args === undefined ? {} : args });
    } catch (reason) {
      return Promise.reject(asText(reason));
    }
    let sent;
    try {
      sent = channel.postMessage(message);
    } catch (reason) {
      return Promise.reject(asText(reason));
    }
    return Promise.resolve(sent).then(unwrap, (reason) => {
      throw asText(reason);
    });
  };

  const listen = (event, handler) => {
    if (typeof handler !== 'function') throw 'listen needs a handler function';
    const name = String(event);
    const entry = { handler, active: true };
    let list = listeners.get(name);
    if (!list) {
      list = [];
      listeners.set(name, list);
    }
    list.push(entry);
    return () => {
      if (!entry.active) return;
      entry.active = false;
      const current = listeners.get(name);
      if (!current) return;
      const at = current.indexOf(entry);
      if (at >= 0) current.splice(at, 1);
      if (current.length === 0) listeners.delete(name);
    };
  };

  const emit = (name, payload) => {
    const list = listeners.get(name);
    if (!list) return;
    for (const entry of list.slice()) {
      if (!entry.active) continue;
      try {
        entry.handler(payload);
      } catch (reason) {
        console.error(reason);
      }
    }
  };

  const bridge = { invoke, listen };
  Object.defineProperty(bridge, '__emit', { value: emit });
  Object.freeze(bridge);
  Object.defineProperty(window, '__QUORVANE__', { value: bridge, enumerable: false });
})();
)JS";

// A page without the bridge drops the event silently. Otherwise the payload text is parsed once,
// and the listeners of that event share the resulting value.
constexpr std::string_view kEmitBody =
    "const bridge = window.__QUORVANE__;"
    "if (bridge) bridge.__emit(name, JSON.parse(payload));";

}  // namespace

std::string_view bridge_script() { return kScript; }
std::string_view emit_function_body() { return kEmitBody; }

}  // namespace quorvane::app
