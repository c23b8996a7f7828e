#pragma once
// The line benchmark's script in the downloader page. It records, against the tool's
// clock, when each stamped line reached window.kelvoTask and when the next animation
// frame after it began, starts each job as a user would ("Laden"), and reports a run
// only once its END has arrived, so nothing is asked of the page while lines stream.

namespace kelvo_bench {

// Runs in the downloader page before its own script: wraps the kelvoTask it defines.
inline constexpr const char* kLinesProbe = R"JS(
(function () {
  if (location.pathname !== '/kelvo-downloader/index.html') return;
  const now = () => performance.timeOrigin + performance.now();
  const prefix = 'STAT Zeile ';
  let inner = null, run = null, unseen = [], bar = null;
  const sent = (s, from, to) => Number(s.slice(s.indexOf(' ', from + prefix.length) + 1, to)) / 1000;
  function task(s) {
    const t = now();
    if (inner) inner(s);
    if (!run) return;
    let last = -1, lastEnd = 0;
    for (let from = 0, lf = s.indexOf('\n'); lf >= 0; from = lf + 1, lf = s.indexOf('\n', from)) {
      if (s.startsWith(prefix, from)) {
        if (run.lines === 0) { run.firstSent = sent(s, from, lf); run.firstArrival = t; }
        run.lines++;
        if (run.mode === 'delay') {
          const at = sent(s, from, lf);
          run.arrived.push(t - at);
          unseen.push(at);
        }
        last = from; lastEnd = lf;
      } else if (s.startsWith('END ', from)) {
        run.ended = true;
      }
    }
    if (last >= 0) {
      run.lastArrival = t;
      run.lastSent = sent(s, last, lastEnd);
      if (run.mode !== 'delay') unseen = [run.lastSent];
    }
  }
  Object.defineProperty(window, 'kelvoTask', {configurable: true, get() { return task; }, set(f) { inner = f; }});
  function frame() {
    const t = now();
    if (run) {
      if (run.lines > 0 && !run.ended) {
        run.frames++;
        if (bar.classList.contains('ind')) run.busyFrames++;
      }
      for (const at of unseen) run.shown.push(t - at);
      if (unseen.length) run.shownLast = t;
      unseen = [];
      if (run.ended) {
        window.__kelvoIpc.invoke('bench_result', run).then(next);
        run = null;
      }
    }
    requestAnimationFrame(frame);
  }
  requestAnimationFrame(frame);
  function next(mode) {
    if (!mode) return;
    setTimeout(() => {
      run = {mode, lines: 0, arrived: [], shown: [], firstSent: 0, firstArrival: 0, lastSent: 0, lastArrival: 0,
             shownLast: 0,
             frames: 0, busyFrames: 0, ended: false};
      document.getElementById('url').value = 'https://127.0.0.1/bench';
      document.getElementById('go').click();
    }, 1000);
  }
  addEventListener('load', () => {
    bar = document.getElementById('bar');
    window.__kelvoIpc.invoke('bench_ready', {}).then(next);
  });
})();
)JS";

}  // namespace kelvo_bench
