// Clipboard: `window.__TOVRA__.clipboard.readText()`, `.writeText(text)`. This build registers no clipboard add-on, so both answer "plugin clipboard-manager not found".
(function () {
  'use strict';
  var api = window.__TOVRA__;
  if (!api || api.clipboard) return;
  function call(command, args) {
    return api.core.invoke('plugin:clipboard-manager|' + command, args || {});
  }
  api.clipboard = Object.freeze({
    readText: function () { return call('read_text'); },
    writeText: function (text) { return call('write_text', { text: String(text) }); }
  });
})();
