// File system inside the data directory ("$RESOURCE") and paths picked in a dialog: `window.__TOVRA__.fs.readFile(path, {baseDir})` and friends; bytes travel as arrays of numbers.
(function () {
  'use strict';
  var api = window.__TOVRA__;
  if (!api || api.fs) return;
  function call(command, args) {
    return api.core.invoke('plugin:fs|' + command, args || {});
  }
  api.fs = Object.freeze({
    exists: function (path, options) { return call('exists', { path: path, options: options || {} }); },
    mkdir: function (path, options) { return call('mkdir', { path: path, options: options || {} }); },
    readDir: function (path, options) { return call('read_dir', { path: path, options: options || {} }); },
    readFile: function (path, options) {
      return call('read_file', { path: path, options: options || {} }).then(function (bytes) { return new Uint8Array(bytes); });
    },
    readTextFile: function (path, options) { return call('read_text_file', { path: path, options: options || {} }); },
    readTextFileLines: function (path, options) {
      return call('read_text_file_lines', { path: path, options: options || {} }).then(function (rid) {
        return {
          next: function () {
            return call('read_text_file_lines_next', { rid: rid }).then(function (line) {
              return line === null ? { done: true, value: undefined } : { done: false, value: line };
            });
          }
        };
      });
    },
    remove: function (path, options) { return call('remove', { path: path, options: options || {} }); },
    writeFile: function (path, data, options) {
      return call('write_file', { path: path, data: Array.from(data), options: options || {} });
    },
    writeTextFile: function (path, text, options) {
      return call('write_file', { path: path, data: Array.from(new TextEncoder().encode(String(text))), options: options || {} });
    },
    open: function (path, options) {
      return call('open', { path: path, options: options || {} }).then(function (rid) {
        return {
          rid: rid,
          write: function (data) { return call('write', { rid: rid, data: Array.from(data) }); },
          close: function () { return api.core.invoke('plugin:resources|close', { rid: rid }); }
        };
      });
    }
  });
})();
