// Makes a page fit the desktop window: web links open in the default browser,
// the maker's site functions go through the program, and the page's wording and
// look are adapted once its document is ready.
(function () {
  if (window.__kelvoWin) return;
  window.__kelvoWin = 1;

  var QB = '__KELVO_QB__';
  var HOME = '__KELVO_HOME__';
  // The desktop this build is for, and where its tools folder and the folder of its
  // downloads lie below the home folder in the page's style (".local › share › ",
  // "Videos › "); all filled in by the program.
  var DESKTOP = '__KELVO_DESKTOP__';
  var DATA_PLACE = '__KELVO_DATA_PLACE__';
  var VIDEO_PLACE = '__KELVO_VIDEO_PLACE__';

  // How the page names each desktop: the system, the file manager's button, and the
  // folders that hold the tools folder and the folder of downloads.
  var EDITIONS = {
    windows: {system: 'Windows', reveal: 'Im Explorer zeigen', dataPlace: 'AppData \u203a Roaming \u203a ',
      videoPlace: 'Videos \u203a '},
    linux: {system: 'Linux', reveal: 'Im Dateimanager zeigen', dataPlace: DATA_PLACE, videoPlace: VIDEO_PLACE}
  };
  var W = EDITIONS[DESKTOP] || EDITIONS.windows;
  // Replacement functions, so no "$" of a folder name is read as a group reference.
  function literally(text) {
    return function () { return text; };
  }

  function inv(command, args) {
    return window.__kelvoIpc.invoke(command, args);
  }

  // The absolute address when it leaves the program for the web, else null.
  function ext(address) {
    var u;
    try {
      u = new URL(address, location.href);
    } catch (e) {
      return null;
    }
    return /^https?:$/.test(u.protocol) && !/(^|\.)localhost$/.test(u.hostname) ? u.href : null;
  }

  function openExt(address) {
    try {
      inv('opener|open_url', {url: address});
    } catch (e) { /* nothing to show */ }
  }

  var previousOpen = window.open;
  window.open = function (address) {
    var target = ext(address);
    if (target) {
      openExt(target);
      return null;
    }
    return previousOpen.apply(window, arguments);
  };

  document.addEventListener('click', function (e) {
    var t = e.target;
    var a = t && t.closest ? t.closest('a[href]') : null;
    if (!a) return;
    var target = ext(a.getAttribute('href'));
    if (target && !a.hasAttribute('download')) {
      e.preventDefault();
      openExt(target);
    }
  }, true);

  function responseFrom(reply) {
    var text = atob(reply.body);
    var bytes = new Uint8Array(text.length);
    for (var i = 0; i < text.length; i++) bytes[i] = text.charCodeAt(i);
    return new Response(bytes, {status: reply.status, headers: reply.headers});
  }

  var previousFetch = window.fetch;
  window.fetch = function (input, init) {
    try {
      var raw = typeof input === 'string' ? input
          : input && typeof input === 'object' && input.url ? input.url : String(input);
      var u = new URL(raw, location.href);
      if (u.origin === location.origin && /^\/(api|\.netlify)\//.test(u.pathname)) {
        var options = init || {};
        var method = (options.method || (input && input.method) || 'GET').toUpperCase();
        var body = typeof options.body === 'string' ? options.body : null;
        var headers = {};
        try {
          new Headers(options.headers).forEach(function (value, name) { headers[name] = value; });
        } catch (e) { /* the request still goes out */ }
        var pending = inv('qb_fetch', {url: QB + u.pathname + u.search, method: method, body: body, headers: headers});
        return Promise.resolve(pending).then(responseFrom);
      }
    } catch (e) { /* not ours to answer: the network gets it */ }
    return previousFetch.apply(this, arguments);
  };

  var STYLE = [
    '.back,.ov-back,.ov-wa{display:none!important}',
    'body{padding:0!important;background:#1C1C1E!important;background-image:none!important;display:block!important;min-height:100vh}',
    '.win{width:100%!important;max-width:none!important;min-height:100vh;border-radius:0!important;box-shadow:none!important}',
    '.tb .l{display:none!important}',
    '.win{display:flex!important;flex-direction:column}',
    '.win>.body{flex:1}',
    '.ovl{cursor:pointer;display:inline-block;perspective:700px;line-height:0;vertical-align:middle}',
    '.ovl .flip{display:grid;place-items:center start;transform-style:preserve-3d}',
    '.ovl .face{grid-area:1/1;width:auto!important;max-width:none!important}',
    '.ovl .face.mark{justify-self:center;opacity:0}',
    '.ovl.ov-spin .flip{animation:ovspin .85s linear forwards}',
    '.ovl.ov-spin .word{animation:ovhideA .85s linear forwards}',
    '.ovl.ov-spin .mark{animation:ovshowA .85s linear forwards}',
    '.ovl.ov-unspin .flip{animation:ovspinBack .85s linear forwards}',
    '.ovl.ov-unspin .word{animation:ovshowB .85s linear forwards}',
    '.ovl.ov-unspin .mark{animation:ovhideB .85s linear forwards}',
    '@keyframes ovspin{from{transform:rotateY(0)}to{transform:rotateY(360deg)}}',
    '@keyframes ovspinBack{from{transform:rotateY(360deg)}to{transform:rotateY(0)}}',
    '@keyframes ovhideA{0%,24.9%{opacity:1}25%,100%{opacity:0}}',
    '@keyframes ovshowA{0%,24.9%{opacity:0}25%,100%{opacity:1}}',
    '@keyframes ovhideB{0%,74.9%{opacity:1}75%,100%{opacity:0}}',
    '@keyframes ovshowB{0%,74.9%{opacity:0}75%,100%{opacity:1}}'
  ].join('\n');

  // Applied in this order, each to the result of the one before.
  var RULES = [
    [/Version 1\.0(\.[01])?(?![.\d])/g, 'Version 1.0.0'],
    [/(Version [0-9.]+) · (Web|Browser)\b/g, '$1 · ' + W.system],
    [/Webversion[.:]\s*/g, ''],
    [/ Die Mac-App [^.]*\./g, ''],
    [/in (diesem|deinem) Browser/g, 'auf diesem PC'],
    [/ im Browser/g, ' in der App'],
    [/ \(Internet oder Browser blockiert die Anfrage\)/g, ' (bitte Internet prüfen)'],
    [/ und Chrome oder Safari nutzen/g, ''],
    // The page's own list of its editions becomes this one.
    [/\u00b7 Windows \u00b7 macOS/g, '\u00b7 ' + W.system],
    [/\u00b7 macOS \u00b7 Windows/g, '\u00b7 ' + W.system],
    // Not global and anchored: only a text that is nothing but the label.
    [/^(\s*)(Web|Browser|macOS) \u00b7 (\d+\.\d+(\.\d+)?)(\s*)$/, '$1' + W.system + ' \u00b7 1.0.0$5'],
    [/Browser-Version/g, W.system + '-Version'],
    [/Im Finder zeigen/g, W.reveal],
    [/Filme \u203a /g, literally(W.videoPlace)],
    [/Library \u203a Application Support \u203a /g, literally(W.dataPlace)],
    [/\u00b7 macOS\b/g, '\u00b7 ' + W.system],
    [/Laden geht nur in der Mac-App\./g, 'Laden geht nur in der ' + W.system + '-App.'],
    [/\s*[^.!?\n]*Mac-App[^.!?\n]*[.!?]/g, '']
  ];

  function rewrite(text) {
    for (var i = 0; i < RULES.length; i++) text = text.replace(RULES[i][0], RULES[i][1]);
    return text;
  }

  function fix(root) {
    var walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
    for (var n = walker.nextNode(); n; n = walker.nextNode()) {
      var text = rewrite(n.data);
      if (text !== n.data) n.data = text;
    }
  }

  function nofcp(root) {
    var scope = root && root.querySelectorAll ? root : document;
    [].forEach.call(scope.querySelectorAll('button'), function (b) {
      if (/Final Cut Pro \u00f6ffnen/.test(b.textContent)) b.remove();
    });
  }

  function important(el, styles) {
    for (var name in styles) el.style.setProperty(name, styles[name], 'important');
  }

  // Removes the page's drawn window frame: its coloured dots, rounded corners and shadow.
  function chrome() {
    try {
      var body = document.body;
      var dots = [].filter.call(body.querySelectorAll('*'), function (el) {
        return getComputedStyle(el).backgroundColor === 'rgb(255, 95, 87)' && el.offsetWidth <= 16;
      });
      dots.forEach(function (dot) {
        var parent = dot.parentElement;
        if (parent && parent.children.length <= 4) important(parent, {display: 'none'});
        for (var el = dot; el && el !== body; el = el.parentElement) {
          var cs = getComputedStyle(el);
          var framed = parseFloat(cs.borderTopLeftRadius) > 0 || cs.boxShadow !== 'none';
          if (framed && el.offsetWidth > 500) {
            important(el, {'border-radius': '0', 'box-shadow': 'none', 'max-width': 'none', width: '100%', margin: '0'});
          }
        }
      });
      important(body, {padding: '0', margin: '0'});
    } catch (e) { /* a page without a frame stays as it is */ }
  }

  // Wraps the title bar's word logo in a flip that shows the picture mark on hover.
  function logoSpin() {
    if (document.querySelector('.ovl')) return;
    var logo = null, box = null;
    var images = document.querySelectorAll('img');
    for (var i = 0; i < images.length && !logo; i++) {
      var img = images[i], s = img.getAttribute('src') || '';
      if (img.closest('.ovl, .f, footer')) continue;
      var r = img.getBoundingClientRect();
      if (!(r.height > 0 && r.top < 140)) continue;
      if (s.indexOf('logo-word-white') >= 0 || (s.indexOf('data:image') === 0 && r.width > 3.5 * r.height)) {
        logo = img;
        box = r;
      }
    }
    if (!logo) return;
    var h = box.height, src = logo.getAttribute('src');
    var mark = document.createElement('img');
    mark.src = src.indexOf('logo-word-white') >= 0 ? src.replace('logo-word-white', 'logo-mark-white')
        : '/assets/logo-mark-white.png';
    mark.alt = '';
    mark.className = 'face mark';
    mark.style.height = h * 0.72 + 'px';

    var wrap = document.createElement('span');
    wrap.className = 'ovl';
    var flip = document.createElement('span');
    flip.className = 'flip';
    logo.parentNode.insertBefore(wrap, logo);
    logo.classList.add('face', 'word');
    logo.style.height = h + 'px';
    flip.appendChild(logo);
    flip.appendChild(mark);
    wrap.appendChild(flip);

    wrap.addEventListener('mouseenter', function () {
      wrap.classList.remove('ov-unspin');
      wrap.classList.add('ov-spin');
    });
    wrap.addEventListener('mouseleave', function () {
      if (!wrap.classList.contains('ov-spin')) return;
      wrap.classList.remove('ov-spin');
      void wrap.offsetWidth;  // restyle now, so the way back starts afresh
      wrap.classList.add('ov-unspin');
    });
  }

  function desktop() {
    var style = document.createElement('style');
    style.textContent = STYLE;
    document.head.appendChild(style);

    [].forEach.call(document.querySelectorAll('.chip.b'), function (chip) {
      if (/Webversion/.test(chip.textContent)) chip.textContent = W.system + ' \u00b7 1.0.0';
    });

    fix(document.body);
    nofcp(document);

    // Created first, so in every batch the buttons go before the texts are rewritten.
    var watch = {childList: true, subtree: true};
    new MutationObserver(function () { nofcp(document); }).observe(document.body, watch);
    new MutationObserver(function (records) {
      records.forEach(function (rec) {
        [].forEach.call(rec.addedNodes, function (n) {
          if (n.nodeType === Node.ELEMENT_NODE) fix(n);
          else if (n.nodeType === Node.TEXT_NODE && n.parentNode) fix(n.parentNode);
        });
      });
    }).observe(document.body, watch);

    chrome();
    setTimeout(chrome, 600);

    document.addEventListener('click', function (e) {
      var t = e.target;
      if (t && t.closest && t.closest('.ovl')) {
        e.preventDefault();
        e.stopPropagation();
        openExt(HOME);
      }
    }, true);

    document.addEventListener('play', function (e) {
      var t = e.target;
      if (!t || !/^(AUDIO|VIDEO)$/.test(t.tagName)) return;
      [].forEach.call(document.querySelectorAll('audio,video'), function (m) {
        if (m !== t && !m.paused) m.pause();
      });
    }, true);

    logoSpin();
    setTimeout(logoSpin, 800);
    setTimeout(logoSpin, 2500);
    document.addEventListener('click', function () { setTimeout(logoSpin, 300); });
  }

  function runDesktop() {
    if (!window.__kelvoCanvasApp) desktop();
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', runDesktop);
  else runDesktop();
})();
