// Operating-system facts: `window.__TOVRA__.os.platform()`, `.arch()`, `.family()`, `.type()`, `.version()`, `.locale()`, `.exeExtension()`.
(function () {
  'use strict';
  var api = window.__TOVRA__;
  if (!api || api.os) return;
  function call(command, args) {
    return api.core.invoke('plugin:os|' + command, args || {});
  }
  api.os = Object.freeze({
    arch: function () { return call('arch'); },
    exeExtension: function () { return call('exe_extension'); },
    family: function () { return call('family'); },
    locale: function () { return call('locale'); },
    type: function () { return call('os_type'); },
    platform: function () { return call('platform'); },
    version: function () { return call('version'); }
  });
})();
