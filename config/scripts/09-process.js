// The program's process: `window.__TOVRA__.process.exit(code)`, `.relaunch()`.
(function () {
  'use strict';
  var api = window.__TOVRA__;
  if (!api || api.process) return;
  function call(command, args) {
    return api.core.invoke('plugin:process|' + command, args || {});
  }
  api.process = Object.freeze({
    exit: function (code) { return call('exit', { code: code === undefined ? 0 : code }); },
    relaunch: function () { return call('restart'); }
  });
})();
