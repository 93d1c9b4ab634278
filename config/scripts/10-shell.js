// Opening addresses with the desktop's default program: `window.__TOVRA__.shell.open(url)`; only web, mail and telephone addresses.
(function () {
  'use strict';
  var api = window.__TOVRA__;
  if (!api || api.shell) return;
  function call(command, args) {
    return api.core.invoke('plugin:shell|' + command, args || {});
  }
  api.shell = Object.freeze({
    open: function (path, openWith) { return call('open', { path: String(path), with: openWith || null }); }
  });
})();
