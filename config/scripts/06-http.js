// HTTP from the native side for the hosts of the allow list: `window.__TOVRA__.http.fetch(url,
// init)` answers a standard Response. The add-on follows redirects itself and checks every hop
// against the allow list; `init.signal` cancels the request.
(function () {
  'use strict';
  var api = window.__TOVRA__;
  if (!api || api.http) return;
  function call(command, args) {
    return api.core.invoke('plugin:http|' + command, args || {});
  }

  function fromBase64(text) {
    var raw = atob(text);
    var bytes = new Uint8Array(raw.length);
    for (var i = 0; i < raw.length; i++) bytes[i] = raw.charCodeAt(i);
    return bytes;
  }

  function toBase64(bytes) {
    var raw = '';
    for (var i = 0; i < bytes.length; i += 0x8000) raw += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return btoa(raw);
  }

  function fetchNative(input, init) {
    init = init || {};
    var request = new Request(input, init);
    var signal = init.signal;
    if (signal && signal.aborted) return Promise.reject(new DOMException('Request cancelled', 'AbortError'));
    return request.arrayBuffer().then(function (buffer) {
      var headers = [];
      request.headers.forEach(function (value, name) { headers.push([name, value]); });
      var body = buffer.byteLength ? toBase64(new Uint8Array(buffer)) : null;
      return call('fetch', { clientConfig: {
        method: request.method, url: request.url, headers: headers, data: body,
        connectTimeout: init.connectTimeout || null, maxRedirections: init.maxRedirections === undefined ? null : init.maxRedirections
      } });
    }).then(function (rid) {
      var abort = function () { call('fetch_cancel', { rid: rid }).catch(function () {}); };
      if (signal) signal.addEventListener('abort', abort);
      return call('fetch_send', { rid: rid }).then(function (head) {
        var bodyRid = head.rid;
        var stream = new ReadableStream({
          pull: function (controller) {
            return call('fetch_read_body', { rid: bodyRid }).then(function (chunk) {
              if (chunk.data) controller.enqueue(fromBase64(chunk.data));
              if (chunk.done) controller.close();
            }, function (error) { controller.error(error); });
          },
          cancel: function () { return call('fetch_cancel_body', { rid: bodyRid }); }
        });
        var nullBody = [101, 103, 204, 205, 304].indexOf(head.status) >= 0;
        if (nullBody) call('fetch_cancel_body', { rid: bodyRid }).catch(function () {});
        var response = new Response(nullBody ? null : stream, {
          status: head.status, statusText: head.statusText, headers: head.headers
        });
        Object.defineProperty(response, 'url', { value: head.url });
        return response;
      }, function (error) {
        if (signal && signal.aborted) throw new DOMException('Request cancelled', 'AbortError');
        throw error;
      });
    });
  }

  api.http = Object.freeze({ fetch: fetchNative });
})();
