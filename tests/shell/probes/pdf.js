// A PDF of the scanned library drawn in the viewer, and on F8 a tearsheet's stored PDF (given.tearsheet)
// drawn in the tearsheets card; each reported with how much of its canvas is ink, and where.
(async () => {
  if (window.top !== window) return;
  await started();
  const settingUp = await setUpThenReload('probe-pdf', async () => {
    await addSource('Papers');
    await A.invoke('tearsheet_create', { kind: 'print', title: 'Front page', attachPath: given.tearsheet, fee: null });
  });
  if (settingUp) return;
  // How much of a drawn page is ink, in bands of its height: where the test's word is, and above and
  // below it.
  const pageInk = (canvas) => {
    const { width: w, height: h } = canvas;
    const data = canvas.getContext('2d').getImageData(0, 0, w, h).data;
    const band = (top, bottom) => {
      let dark = 0, all = 0;
      for (let y = Math.floor(top * h); y < Math.floor(bottom * h); y++) {
        for (let x = 0; x < w; x++) {
          const i = (y * w + x) * 4;
          all++;
          if (data[i] + data[i + 1] + data[i + 2] < 200) dark++;
        }
      }
      return dark / all;
    };
    return { word: band(0.41, 0.5), above: band(0.03, 0.38), below: band(0.53, 0.97) };
  };
  const drawn = (scope) => document.querySelector(scope + ' .pdf-page[data-drawn] canvas');
  const report = (canvas) => {
    const r = canvas.getBoundingClientRect();
    return { ink: pageInk(canvas), rect: [r.left, r.top, r.width, r.height] };
  };
  await viewFirstTile();
  await until(() => drawn('.viewer-body'));
  log('viewer-pdf', report(drawn('.viewer-body')));
  onKey('F8', async () => {
    (await pageModule('views/tearsheets.js')).openTearsheets();
    await until(() => document.querySelector('.ts-row [data-act=view]'));
    document.querySelector('.ts-row [data-act=view]').click();
    await until(() => drawn('.ts-pdf'));
    log('tearsheet-pdf', report(drawn('.ts-pdf')));
  });
  await ready();
})();
