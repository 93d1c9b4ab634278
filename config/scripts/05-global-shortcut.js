// Global keyboard shortcuts: `window.__TOVRA__.globalShortcut.register(shortcut)`. This build registers no global-shortcut add-on, so it answers "plugin global-shortcut not found".
(function () {
  'use strict';
  var api = window.__TOVRA__;
  if (!api || api.globalShortcut) return;
  function call(command, args) {
    return api.core.invoke('plugin:global-shortcut|' + command, args || {});
  }
  api.globalShortcut = Object.freeze({
    register: function (shortcuts) { return call('register', { shortcuts: [].concat(shortcuts) }); }
  });
})();
