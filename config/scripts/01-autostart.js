// Start at login: `window.__TOVRA__.autostart.isEnabled()`, `.enable()`, `.disable()`.
(function () {
  'use strict';
  var api = window.__TOVRA__;
  if (!api || api.autostart) return;
  function call(command) {
    return api.core.invoke('plugin:autostart|' + command, {});
  }
  api.autostart = Object.freeze({
    isEnabled: function () { return call('is_enabled'); },
    enable: function () { return call('enable'); },
    disable: function () { return call('disable'); }
  });
})();
