// The page's global API object `window.__TOVRA__`: `core.invoke(cmd, args)` returns a Promise of
// the command's JSON answer, rejected with the command's error text; the framework's own modules
// app, event, image, menu, path, resources, tray, webview and window call their add-on commands.
(function () {
  'use strict';
  if (window.__TOVRA__) return;
  var channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tovra;
  // This run's invoke key, written in by the framework. It stays inside this closure: the message
  // text is put together here from pieces, so nothing the page replaces later (JSON.stringify, a
  // toJSON on Object.prototype, postMessage) ever sees an object that holds it.
  var KEY = '__TOVRA_INVOKE_KEY__';
  var stringify = JSON.stringify;
  var post = channel ? channel.postMessage.bind(channel) : null;

  function invoke(cmd, args) {
    if (!post) return Promise.reject('the native side is not reachable from this page');
    var message;
    try {
      var argsText = stringify(args === undefined ? {} : args);
      if (argsText === undefined) argsText = '{}';
      message = '{"cmd":' + stringify(String(cmd)) + ',"args":' + argsText + ',"key":"' + KEY + '"}';
    } catch (e) {
      return Promise.reject(String(e && e.message ? e.message : e));
    }
    return post(message).then(
      function (text) { return text === undefined || text === null ? null : JSON.parse(text); },
      function (error) { throw error && typeof error.message === 'string' ? error.message : String(error); });
  }

  function plugin(module) {
    return function (command, args) { return invoke('plugin:' + module + '|' + command, args || {}); };
  }

  // Listeners live in the page; the native side is told about each one, and its events reach
  // every page, where they are handed to the listeners of that name.
  var listeners = Object.create(null);
  var nextId = 1;
  var eventCall = plugin('event');

  function listen(name, handler, options) {
    if (typeof handler !== 'function') return Promise.reject('the event handler must be a function');
    var id = nextId++;
    (listeners[name] = listeners[name] || new Map()).set(id, handler);
    var unlisten = function () {
      if (listeners[name]) listeners[name].delete(id);
      return eventCall('unlisten', { event: name, eventId: id }).catch(function () {});
    };
    return eventCall('listen', { event: name, target: (options && options.target) || null, handler: id })
      .then(function () { return unlisten; }, function () { return unlisten; });
  }

  function once(name, handler, options) {
    var unlisten = null;
    return listen(name, function (event) {
      if (unlisten) unlisten();
      handler(event);
    }, options).then(function (fn) { unlisten = fn; return fn; });
  }

  function emitToPage(name, payload) {
    var set = listeners[name];
    if (!set) return;
    Array.from(set.entries()).forEach(function (entry) {
      try {
        entry[1]({ event: name, id: entry[0], payload: payload });
      } catch (e) {
        setTimeout(function () { throw e; });
      }
    });
  }

  var app = plugin('app'), image = plugin('image'), menu = plugin('menu'), path = plugin('path');
  var resources = plugin('resources'), tray = plugin('tray'), webview = plugin('webview'), win = plugin('window');
  // Window and web-view queries act on the calling page's own window unless `label` names another.
  var windowLabel = function () { return {}; };

  function withLabel(args) {
    var out = windowLabel();
    for (var k in args || {}) out[k] = args[k];
    return out;
  }

  Object.defineProperty(window, '__TOVRA_INTERNALS__', {
    value: Object.freeze({ emit: emitToPage }),
    writable: false, configurable: false, enumerable: false
  });
  Object.defineProperty(window, '__TOVRA__', {
    value: {
      core: Object.freeze({ invoke: invoke }),
      event: Object.freeze({
        listen: listen, once: once,
        emit: function (name, payload) { return eventCall('emit', { event: name, payload: payload === undefined ? null : payload }); },
        emitTo: function (target, name, payload) {
          return eventCall('emit_to', { target: target, event: name, payload: payload === undefined ? null : payload });
        }
      }),
      app: Object.freeze({
        getName: function () { return app('name'); },
        getVersion: function () { return app('version'); },
        getIdentifier: function () { return app('identifier'); },
        getFrameworkVersion: function () { return app('tovra_version'); },
        getBundleType: function () { return app('bundle_type'); },
        supportsMultipleWindows: function () { return app('supports_multiple_windows'); }
      }),
      path: Object.freeze({
        resolveDirectory: function (directory, p) { return path('resolve_directory', { directory: directory, path: p || null }); },
        resolve: function () { return path('resolve', { paths: Array.from(arguments) }); },
        normalize: function (p) { return path('normalize', { path: p }); },
        join: function () { return path('join', { paths: Array.from(arguments) }); },
        dirname: function (p) { return path('dirname', { path: p }); },
        extname: function (p) { return path('extname', { path: p }); },
        basename: function (p, ext) { return path('basename', { path: p, ext: ext || null }); },
        isAbsolute: function (p) { return path('is_absolute', { path: p }); }
      }),
      resources: Object.freeze({ close: function (rid) { return resources('close', { rid: rid }); } }),
      image: Object.freeze({
        create: function (rgba, width, height) { return image('new', { rgba: Array.from(rgba), width: width, height: height }); },
        fromBytes: function (bytes) { return image('from_bytes', { bytes: Array.from(bytes) }); },
        fromPath: function (p) { return image('from_path', { path: p }); },
        rgba: function (rid) { return image('rgba', { rid: rid }); },
        size: function (rid) { return image('size', { rid: rid }); }
      }),
      // Menus are resources: `call('new', {kind, options})` answers [rid, id]; items are option
      // objects or [rid, kind] pairs. A click on an item arrives as the event "menu-item-click"
      // with {id}; listen for it through `event`.
      menu: Object.freeze({ call: function (command, args) { return menu(command, args); } }),
      // Tray icons: `call('new', {options: {id, icon, menu: [rid, kind], tooltip, title}})` answers
      // [rid, id]; the program's own icon is `call('get_by_id', {id: 'main'})`.
      tray: Object.freeze({ call: function (command, args) { return tray(command, args); } }),
      webview: Object.freeze({
        getAll: function () { return webview('get_all_webviews'); },
        position: function () { return webview('webview_position', windowLabel()); },
        size: function () { return webview('webview_size', windowLabel()); },
        toggleDevtools: function () { return webview('internal_toggle_devtools', windowLabel()); }
      }),
      window: Object.freeze({
        getAll: function () { return win('get_all_windows'); },
        query: function (command, args) { return win(command, withLabel(args)); },
        title: function () { return win('title', windowLabel()); },
        isVisible: function () { return win('is_visible', windowLabel()); },
        toggleMaximize: function () { return win('internal_toggle_maximize', windowLabel()); }
      })
    },
    writable: false, configurable: false, enumerable: true
  });
})();
