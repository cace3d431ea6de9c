// The scanned library's one video played in the viewer: it must become playable and its clock move.
(async () => {
  if (window.top !== window) return;
  await started();
  if (await setUpThenReload('probe-video', () => addSource('Phone'))) return;
  // What the player is doing, every few seconds: the last lines tell why a run failed.
  setInterval(() => {
    const v = document.querySelector('video');
    log('video-state', { tiles: document.querySelectorAll('.grid .tile').length, body: document.querySelector('.viewer-body')?.className,
      v: v && { rs: v.readyState, ns: v.networkState, t: v.currentTime, p: v.paused, e: v.error && v.error.code, src: v.currentSrc } });
  }, 3000);
  await viewFirstTile();
  await until(() => document.querySelector('video.viewer-player') || document.querySelector('.viewer-video-fallback'));
  const video = document.querySelector('video.viewer-player');
  if (!video) { log('video', { fallback: true }); return; }
  // Playable: enough data to play on; then the clock must move on its own.
  await until(() => video.readyState >= 3 || video.error || document.querySelector('.viewer-video-fallback'));
  const first = { readyState: video.readyState, error: video.error ? video.error.code : null };
  const start = video.currentTime;
  await until(() => video.currentTime > start + 0.5 || video.error || document.querySelector('.viewer-video-fallback'));
  log('video', { ...first, start, later: video.currentTime, paused: video.paused,
                 fallback: !!document.querySelector('.viewer-video-fallback'), duration: video.duration });
})();
