// The page's global API object: `window.__TOVRA__.core.invoke(cmd, args)` returns a Promise of
// the command's JSON answer, rejected with the command's error text; `event.listen(name, fn)`
// receives the native side's events.
(function () {
  'use strict';
  if (window.__TOVRA__) return;
  var channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tovra;

  function invoke(cmd, args) {
    if (!channel) return Promise.reject('the native side is not reachable from this page');
    var message;
    try {
      message = JSON.stringify({ cmd: String(cmd), args: args === undefined ? {} : args });
    } catch (e) {
      return Promise.reject(String(e && e.message ? e.message : e));
    }
    return channel.postMessage(message).then(
      function (text) { return text === undefined || text === null ? null : JSON.parse(text); },
      function (error) { throw error && typeof error.message === 'string' ? error.message : String(error); });
  }

  var listeners = Object.create(null);
  var nextId = 1;

  function listen(name, handler) {
    if (typeof handler !== 'function') return Promise.reject('the event handler must be a function');
    var id = nextId++;
    (listeners[name] = listeners[name] || new Map()).set(id, handler);
    return Promise.resolve(function unlisten() {
      if (listeners[name]) listeners[name].delete(id);
    });
  }

  function once(name, handler) {
    var unlisten = null;
    return listen(name, function (event) {
      if (unlisten) unlisten();
      handler(event);
    }).then(function (fn) { unlisten = fn; return fn; });
  }

  function emitToPage(name, payload) {
    var set = listeners[name];
    if (!set) return;
    Array.from(set.entries()).forEach(function (entry) {
      try {
        entry[1]({ event: name, id: entry[0], payload: payload });
      } catch (e) {
        setTimeout(function () { throw e; });
      }
    });
  }

  Object.defineProperty(window, '__TOVRA_INTERNALS__', {
    value: Object.freeze({ emit: emitToPage }),
    writable: false, configurable: false, enumerable: false
  });
  Object.defineProperty(window, '__TOVRA__', {
    value: { core: Object.freeze({ invoke: invoke }), event: Object.freeze({ listen: listen, once: once }) },
    writable: false, configurable: false, enumerable: true
  });
})();
