// Updates: `window.__TOVRA__.updater.check()` answers the offered update or null; `.downloadAndInstall(rid)` fetches and verifies it. Nothing in the interface starts a check.
(function () {
  'use strict';
  var api = window.__TOVRA__;
  if (!api || api.updater) return;
  function call(command, args) {
    return api.core.invoke('plugin:updater|' + command, args || {});
  }
  api.updater = Object.freeze({
    check: function (options) { return call('check', options || {}); },
    download: function (rid) { return call('download', { rid: rid }); },
    install: function (rid) { return call('install', { rid: rid }); },
    downloadAndInstall: function (rid) { return call('download_and_install', { rid: rid }); }
  });
})();
