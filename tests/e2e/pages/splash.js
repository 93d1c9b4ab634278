window.addEventListener('load', function () {
  setTimeout(function () {
    if (window.__TOVRA__) window.__TOVRA__.core.invoke('show_main_window', {});
  }, 2000);
});
