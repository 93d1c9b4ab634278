// Message and file dialogs: `window.__TOVRA__.dialog.message(text, options)`, `.open(options)`, `.save(options)`. A picked path is added to the file-system scope for the rest of the run.
(function () {
  'use strict';
  var api = window.__TOVRA__;
  if (!api || api.dialog) return;
  function call(command, args) {
    return api.core.invoke('plugin:dialog|' + command, args || {});
  }
  api.dialog = Object.freeze({
    message: function (message, options) {
      options = options || {};
      return call('message', { message: String(message), title: options.title || null, kind: options.kind || null,
        okLabel: options.okLabel || null, cancelLabel: options.cancelLabel || null, buttons: options.buttons || null });
    },
    ask: function (message, options) {
      options = options || {};
      return call('message', { message: String(message), title: options.title || null, kind: options.kind || null,
        buttons: 'YesNo' }).then(function (answer) { return answer === 'Yes'; });
    },
    confirm: function (message, options) {
      options = options || {};
      return call('message', { message: String(message), title: options.title || null, kind: options.kind || null,
        buttons: 'OkCancel' }).then(function (answer) { return answer === 'Ok'; });
    },
    open: function (options) { return call('open', { options: options || {} }); },
    save: function (options) { return call('save', { options: options || {} }); }
  });
})();
