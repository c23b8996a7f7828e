// Gives the page the message interface it was written for: every posted message
// goes to the program's "kelvo_bridge" command unchanged.
(function () {
  if (window.webkit && window.webkit.messageHandlers) return;  // a real interface wins

  function postMessage(m) {
    try {
      return window.__kelvoIpc.invoke('kelvo_bridge', {msg: m});
    } catch (e) {
      return undefined;  // never throw into the page
    }
  }

  window.webkit = {messageHandlers: {kelvo: {postMessage: postMessage}}};
  window.__kelvoBridge = 1;
})();
