// The key-value store: `window.__TOVRA__.store.load(path, options)` answers a store whose methods
// (get, set, has, delete, clear, reset, keys, values, entries, length, reload, save) act on the
// JSON file of that name in the data directory.
(function () {
  'use strict';
  var api = window.__TOVRA__;
  if (!api || api.store) return;
  function call(command, args) {
    return api.core.invoke('plugin:store|' + command, args || {});
  }
  function handle(rid) {
    var on = function (command, extra) {
      var args = { rid: rid };
      for (var k in extra || {}) args[k] = extra[k];
      return call(command, args);
    };
    return Object.freeze({
      rid: rid,
      get: function (key) { return on('get', { key: key }).then(function (r) { return r[1] ? r[0] : undefined; }); },
      set: function (key, value) { return on('set', { key: key, value: value === undefined ? null : value }); },
      has: function (key) { return on('has', { key: key }); },
      delete: function (key) { return on('delete', { key: key }); },
      clear: function () { return on('clear'); },
      reset: function () { return on('reset'); },
      keys: function () { return on('keys'); },
      values: function () { return on('values'); },
      entries: function () { return on('entries'); },
      length: function () { return on('length'); },
      reload: function () { return on('reload'); },
      save: function () { return on('save'); },
      close: function () { return api.core.invoke('plugin:resources|close', { rid: rid }); }
    });
  }
  api.store = Object.freeze({
    load: function (path, options) { return call('load', { path: path, options: options || {} }).then(handle); },
    getStore: function (path) {
      return call('get_store', { path: path }).then(function (rid) { return rid === null ? null : handle(rid); });
    }
  });
})();
