// The page side of the native bridge, injected before any script of the page runs.
(() => {
  "use strict";
  if (window.__HUB_BRIDGE__) return;
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.hub;
  const callbacks = new Map();
  let nextCallbackId = 1;

  function transformCallback(fn, once) {
    const id = nextCallbackId++;
    callbacks.set(id, { fn, once: once === true });
    return id;
  }

  function unregisterCallback(id) {
    callbacks.delete(id);
  }

  function runCallback(id, value) {
    const entry = callbacks.get(id);
    if (!entry) return;
    if (entry.once) callbacks.delete(id);
    entry.fn(value);
  }

  function invoke(cmd, args) {
    return new Promise((resolve, reject) => {
      if (!channel) {
        reject(new Error("The native bridge is not available."));
        return;
      }
      let message;
      try {
        message = JSON.stringify({ cmd: String(cmd), args: args === undefined ? {} : args });
      } catch (e) {
        reject(e);
        return;
      }
      channel.postMessage(message).then(
        (reply) => {
          let answer;
          try {
            answer = JSON.parse(reply);
          } catch (e) {
            reject(e);
            return;
          }
          if (answer.ok) resolve(answer.value);
          else reject(answer.value);
        },
        (error) => reject(error),
      );
    });
  }

  Object.defineProperty(window, "__HUB_BRIDGE__", {
    value: Object.freeze({ invoke, transformCallback, unregisterCallback, runCallback }),
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();
