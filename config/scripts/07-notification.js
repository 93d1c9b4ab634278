// Desktop notifications: `window.__TOVRA__.notification.sendNotification({title, body})`, `.isPermissionGranted()`, `.requestPermission()`.
(function () {
  'use strict';
  var api = window.__TOVRA__;
  if (!api || api.notification) return;
  function call(command, args) {
    return api.core.invoke('plugin:notification|' + command, args || {});
  }
  api.notification = Object.freeze({
    isPermissionGranted: function () { return call('is_permission_granted'); },
    requestPermission: function () { return call('request_permission'); },
    permissionState: function () { return call('permission_state'); },
    sendNotification: function (options) {
      if (typeof options === 'string') options = { title: options };
      return call('notify', { options: options || {} });
    },
    call: function (command, args) { return call(command, args); }
  });
})();
