// Drives velkinSVG's browser page in headless Chromium the way a designer
// would: pictures in through the file input, results and colours, refusals,
// the list, settings across a restart, and "Keluar".
//
// usage: node page_test.mjs BUILD_DIR
// Screenshots go to $VELKIN_PAGE_SHOTS (default BUILD_DIR/page-shots).
// Prints one line per check and closes with "N passed, M failed".
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import zlib from 'node:zlib';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const { chromium } = await import(path.join(here, 'node_modules', 'playwright-core', 'index.mjs'));

const build = path.resolve(process.argv[2] || 'build');
const exe = path.join(build, 'velkinsvg');
const shots = path.resolve(process.env.VELKIN_PAGE_SHOTS || path.join(build, 'page-shots'));
const browserPath = process.env.VELKIN_CHROMIUM || '/usr/bin/chromium';
const LIMIT_MS = 150_000;

// ---- small PNG pictures, made here ----
const crcTable = new Uint32Array(256).map((_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = crcTable[(c ^ b) & 255] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}
function chunk(type, data) {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([len, body, crc]);
}
// An 8-bit RGB PNG; pixel(x, y) gives [r, g, b].
function png(w, h, pixel) {
  const stride = w * 3 + 1;
  const raw = Buffer.alloc(stride * h);
  for (let y = 0; y < h; y++) {
    for (let x = 0; x < w; x++) {
      const [r, g, b] = pixel(x, y);
      const o = y * stride + 1 + x * 3;
      raw[o] = r; raw[o + 1] = g; raw[o + 2] = b;
    }
  }
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(w, 0);
  ihdr.writeUInt32BE(h, 4);
  ihdr[8] = 8; ihdr[9] = 2;
  return Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk('IHDR', ihdr),
    chunk('IDAT', zlib.deflateSync(raw)), chunk('IEND', Buffer.alloc(0))]);
}
// An uncompressed 8-bit RGB TIFF, one strip (browsers do not show TIFF).
function tiff(w, h, pixel) {
  const entries = [[256, 4, w], [257, 4, h], [258, 3, 3, 134], [259, 3, 1], [262, 3, 2], [273, 4, 140],
    [277, 3, 3], [278, 4, h], [279, 4, w * h * 3], [284, 3, 1]];
  const buf = Buffer.alloc(140 + w * h * 3);
  buf.write('II', 0, 'ascii');
  buf.writeUInt16LE(42, 2);
  buf.writeUInt32LE(8, 4);
  buf.writeUInt16LE(entries.length, 8);
  entries.forEach(([tag, type, value, offset], i) => {
    const at = 10 + i * 12;
    buf.writeUInt16LE(tag, at);
    buf.writeUInt16LE(type, at + 2);
    buf.writeUInt32LE(offset ? value : 1, at + 4);
    if (offset) buf.writeUInt32LE(offset, at + 8);
    else if (type === 3) buf.writeUInt16LE(value, at + 8);
    else buf.writeUInt32LE(value, at + 8);
  });
  for (let i = 0; i < 3; i++) buf.writeUInt16LE(8, 134 + i * 2);
  for (let y = 0; y < h; y++) for (let x = 0; x < w; x++) buf.set(pixel(x, y), 140 + (y * w + x) * 3);
  return buf;
}
const RED = [220, 40, 40];
const BLUE = [30, 90, 200];
const WHITE = [250, 250, 250];
const badge = png(96, 96, (x, y) => ((x - 52) ** 2 + (y - 48) ** 2 < 30 ** 2 ? RED : x < 18 ? BLUE : WHITE));
const leaf = png(112, 80, (x, y) => (((x - 56) / 40) ** 2 + ((y - 40) / 24) ** 2 < 1 ? [40, 150, 80] : [250, 230, 150]));
// Larger and busier, so that it is still converting when the list is photographed.
const busyPic = (() => {
  let seed = 7;
  const rnd = () => { seed = (seed * 1103515245 + 12345) & 0x7fffffff; return seed / 0x7fffffff; };
  const pal = [[230, 57, 70], [29, 53, 87], [69, 123, 157], [168, 218, 220], [244, 162, 97], [42, 157, 143]];
  const dots = Array.from({ length: 90 }, (_, i) => [rnd() * 900, rnd() * 640, 18 + rnd() * 70, pal[i % pal.length]]);
  return png(900, 640, (x, y) => {
    for (let i = dots.length - 1; i >= 0; i--) {
      const [cx, cy, r, c] = dots[i];
      if ((x - cx) ** 2 + (y - cy) ** 2 < r * r) return c;
    }
    return WHITE;
  });
})();

// ---- bookkeeping ----
let passed = 0;
let failed = 0;
let afterFailure = async () => {};   // puts the page back in a usable state for the next check
async function check(name, fn) {
  const t0 = Date.now();
  try {
    await fn();
    passed++;
    console.log(`ok   ${name} (${((Date.now() - t0) / 1000).toFixed(1)} s)`);
  } catch (e) {
    failed++;
    console.log(`FAIL ${name}\n     ${String(e && e.stack || e).split('\n').slice(0, 4).join('\n     ')}`);
    try { await afterFailure(); } catch (e2) { /* the next check will say */ }
  }
}
process.on('unhandledRejection', (e) => {
  failed++;
  console.log('FAIL unexpected: ' + String(e && e.message || e).split('\n')[0]);
});
function assert(cond, message) { if (!cond) throw new Error(message); }
function eq(actual, expected, what) {
  const a = JSON.stringify(actual), b = JSON.stringify(expected);
  if (a !== b) throw new Error(`${what}: got ${a}, expected ${b}`);
}
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// ---- the program ----
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'velkin-page-'));
const home = path.join(tmp, 'home');
fs.mkdirSync(path.join(home, 'Documents'), { recursive: true });
const env = {
  PATH: process.env.PATH || '/usr/bin:/bin',
  HOME: home,
  APPDATA: path.join(tmp, 'roaming'),
  LOCALAPPDATA: path.join(tmp, 'local'),
  LANG: 'C.UTF-8',
  TMPDIR: tmp,
};
// No DISPLAY: the program's own dialogs cannot open, so "Pilih gambar" falls back to the browser's.
const servers = new Set();

function startServer() {
  return new Promise((resolve, reject) => {
    const child = spawn(exe, ['web', '--no-browser'], { env, stdio: ['ignore', 'pipe', 'pipe'] });
    servers.add(child);
    let out = '';
    let err = '';
    const timer = setTimeout(() => reject(new Error('no address from velkinsvg within 20 s; stderr: ' + err)), 20_000);
    child.exited = new Promise((done) => child.on('exit', (code, signal) => {
      servers.delete(child);
      done({ code, signal });
    }));
    child.stderr.on('data', (d) => { err += d; });
    child.stdout.on('data', (d) => {
      out += d;
      const line = out.split('\n')[0];
      if (out.includes('\n')) {
        clearTimeout(timer);
        if (!/^http:\/\/127\.0\.0\.1:\d+\/\?k=\S+$/.test(line)) reject(new Error('unexpected first line: ' + line));
        else resolve({ child, url: line, token: new URL(line).searchParams.get('k'), base: new URL(line).origin });
      }
    });
    child.on('error', (e) => { clearTimeout(timer); reject(e); });
    child.on('exit', (code) => { clearTimeout(timer); reject(new Error('velkinsvg ended early with ' + code + ': ' + err)); });
  });
}
function stopServers() {
  for (const child of servers) {
    try { child.kill('SIGINT'); } catch (e) { /* gone */ }
  }
}
// Worker processes started for this run: they carry our temporary folder in their environment.
function ourWorkers() {
  const found = [];
  for (const pid of fs.readdirSync('/proc').filter((p) => /^\d+$/.test(p))) {
    try {
      const cmd = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8');
      if (!cmd.includes('--velkin-worker')) continue;
      const environ = fs.readFileSync(`/proc/${pid}/environ`, 'utf8');
      if (environ.includes(tmp)) found.push(Number(pid));
    } catch (e) { /* ended meanwhile */ }
  }
  return found;
}
async function api(server, method, route, body) {
  const r = await fetch(server.base + route, {
    method,
    headers: { 'X-Velkin-Token': server.token, ...(body ? { 'Content-Type': 'application/json' } : {}) },
    body: body ? JSON.stringify(body) : undefined,
  });
  return { status: r.status, text: await r.text() };
}

let browser = null;
const watchdog = setTimeout(() => {
  console.log(`FAIL the whole run took longer than ${LIMIT_MS / 1000} s`);
  failed++;
  finish();
}, LIMIT_MS);
let finishing = false;
async function finish() {
  if (finishing) return;
  finishing = true;
  clearTimeout(watchdog);
  stopServers();
  try { if (browser) await browser.close(); } catch (e) { /* already gone */ }
  console.log(`${passed} passed, ${failed} failed`);
  fs.rmSync(tmp, { recursive: true, force: true });
  process.exit(failed ? 1 : 0);
}
process.on('SIGINT', finish);
process.on('SIGTERM', finish);
// Whatever ends this script, the program it started ends too.
process.on('exit', stopServers);
process.on('uncaughtException', (e) => {
  failed++;
  console.log('FAIL crashed: ' + (e && e.stack || e));
  finish();
});

// ---- the run ----
fs.mkdirSync(shots, { recursive: true });
const pictures = path.join(tmp, 'in');
fs.mkdirSync(pictures);
const files = {
  badge: path.join(pictures, 'lencana.png'),
  leaf: path.join(pictures, 'Daun Hijau.PNG'),
  busy: path.join(pictures, 'pola-lingkaran.png'),
  tiff: path.join(pictures, 'kotak.tif'),
};
fs.writeFileSync(files.badge, badge);
fs.writeFileSync(files.leaf, leaf);
fs.writeFileSync(files.busy, busyPic);
fs.writeFileSync(files.tiff, tiff(64, 64, (x, y) => (x > 16 && x < 48 && y > 16 && y < 48 ? [40, 60, 200] : [245, 245, 245])));

try {
  browser = await chromium.launch({
    executablePath: browserPath,
    headless: true,
    args: ['--no-sandbox', '--disable-dev-shm-usage', '--disable-gpu', '--lang=id-ID'],
  });
  const context = await browser.newContext({ viewport: { width: 1360, height: 900 }, locale: 'id-ID', colorScheme: 'light' });
  const problems = [];           // console errors, page errors, CSP violations
  const uploadsSent = [];        // names the page sent to /api/upload
  await context.exposeBinding('__cspViolation', (src, text) => problems.push('CSP on ' + src.page.url() + ': ' + text));
  await context.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) => {
      window.__cspViolation(`${e.violatedDirective} blocked ${e.blockedURI}`);
    });
  });
  const watch = (page, label) => {
    page.on('console', (m) => { if (m.type() === 'error') problems.push(label + ' console: ' + m.text()); });
    page.on('pageerror', (e) => problems.push(label + ' page error: ' + e.message));
    page.on('request', (r) => {
      const u = new URL(r.url());
      if (u.pathname === '/api/upload') uploadsSent.push(u.searchParams.get('name'));
    });
  };

  let server = await startServer();
  const page = await context.newPage();
  page.setDefaultTimeout(15_000);
  watch(page, 'page');
  afterFailure = () => page.evaluate(() => document.querySelectorAll('dialog[open]').forEach((d) => d.close()));
  const row = (name) => page.locator('#jobs > li', { has: page.locator('.name', { hasText: name }) });
  const shot = (name) => page.screenshot({ path: path.join(shots, name + '.png'), fullPage: false });

  await check('the page opens with the saved settings and an empty list', async () => {
    await page.goto(server.url);
    await page.waitForFunction(() => document.getElementById('outputPath').textContent.includes('velkinSVG'));
    eq(await page.locator('#outputPath').textContent(), path.join(home, 'Documents', 'velkinSVG'), 'output folder');
    assert(await page.locator('input[name="preset"][value="auto"]').isChecked(), 'Otomatis is not chosen at first');
    assert(await page.locator('#empty').isVisible(), 'the empty list has no hint');
    await shot('01-empty');
  });

  await check('two pictures through the file input both end "Selesai" with previews', async () => {
    await page.setInputFiles('#fileInput', [files.badge, files.leaf, files.busy]);
    await page.waitForFunction(() => document.querySelector('#jobs > li[data-status="running"]'), null, { timeout: 15_000 });
    await shot('02-converting');
    for (const name of ['lencana.png', 'Daun Hijau.PNG']) {
      await row(name).locator('.badge', { hasText: 'Selesai' }).waitFor({ timeout: 30_000 });
      const stats = await row(name).locator('.meta').textContent();
      assert(/\d+ bentuk/.test(stats) && /\d+ anchor/.test(stats) && /\d+ warna/.test(stats), name + ' row lacks its figures: ' + stats);
    }
    eq(await page.locator('#uploads > li').count(), 0, 'upload rows left after the jobs arrived');
    const names = await page.locator('#jobs .name').allTextContents();
    eq(names, ['lencana.png', 'Daun Hijau.PNG', 'pola-lingkaran.png'], 'rows in the order given');
    const listed = JSON.parse((await api(server, 'GET', '/api/jobs')).text).jobs.map((j) => j.name);
    eq(names, listed, 'rows against the program\'s order');
    const thumbs = await page.$$eval('#jobs > li[data-status="done"] .thumb img', (els) => els.map((i) => i.complete && i.naturalWidth));
    assert(thumbs.length >= 2 && thumbs.every((w) => w > 0), 'result thumbnails did not load: ' + thumbs);
    assert((await page.locator('#announce').textContent()).includes('Selesai'), 'the finish was not announced');
  });

  let badgeId = '';
  await check('the result view shows the source and the SVG, and zooms', async () => {
    badgeId = await row('lencana.png').getAttribute('data-id');
    // By keyboard: focus the row's button and press Enter.
    await row('lencana.png').getByRole('button', { name: 'Lihat hasil' }).focus();
    await page.keyboard.press('Enter');
    await page.locator('#viewer[open]').waitFor();
    await page.waitForFunction(() => ['imgBefore', 'imgAfter'].every((id) => {
      const i = document.getElementById(id);
      return i.complete && i.naturalWidth > 0;
    }));
    const src = await page.locator('#imgAfter').getAttribute('src');
    assert(src.startsWith(`/api/svg/${badgeId}?`), 'the SVG view shows ' + src);
    const fitWidth = await page.locator('#imgAfter').evaluate((i) => i.getBoundingClientRect().width);
    await page.getByRole('button', { name: 'Perbesar' }).click();
    await page.getByRole('button', { name: 'Perbesar' }).click();
    const bigger = await page.locator('#imgAfter').evaluate((i) => i.getBoundingClientRect().width);
    const before = await page.locator('#imgBefore').evaluate((i) => i.getBoundingClientRect().width);
    assert(bigger > fitWidth * 1.3, `zoom did not enlarge the SVG (${fitWidth} -> ${bigger})`);
    assert(Math.abs(before - bigger) < 1.5, 'both sides are not drawn at the same size');
    await page.getByRole('button', { name: 'Pas', exact: true }).click();
    await page.locator('label', { hasText: 'Sesudah' }).click();
    assert(!(await page.locator('#imgBefore').isVisible()) && await page.locator('#imgAfter').isVisible(), '"Sesudah" still shows the source');
    await page.locator('label', { hasText: 'Berdampingan' }).click();
    await page.waitForTimeout(150);
    await shot('03-result');
  });

  await check('a colour changed in the editor is written into the SVG', async () => {
    const src0 = await page.locator('#imgAfter').getAttribute('src');
    const swatch = page.locator('#swatches li[data-fill="#DC2828"] input[type="color"]');
    await swatch.waitFor();
    const fills = await page.locator('#swatches li').evaluateAll((els) => els.map((e) => e.dataset.fill));
    assert(fills.length === 3 && fills.includes('#1E5AC8'), 'unexpected colour list ' + fills);
    await swatch.fill('#00a86b');
    assert(await page.getByRole('button', { name: 'Terapkan', exact: true }).isEnabled(), 'Terapkan stays disabled after a change');
    // The change shows before it is applied, drawn from the page's own copy.
    await page.waitForFunction(() => document.getElementById('imgAfter').src.startsWith('blob:'));
    await page.waitForFunction(() => document.getElementById('imgAfter').complete && document.getElementById('imgAfter').naturalWidth > 0);
    await shot('04-colours');
    await page.getByRole('button', { name: 'Terapkan', exact: true }).click();
    await page.locator('#colorsMsg', { hasText: 'Warna diterapkan.' }).waitFor();
    const svg = await api(server, 'GET', `/api/svg/${badgeId}`);
    assert(svg.text.includes('#00A86B') && !svg.text.includes('#DC2828'), 'the SVG file still has the old fill');
    const newSrc = await page.locator('#imgAfter').getAttribute('src');
    assert(newSrc.startsWith(`/api/svg/${badgeId}?`) && newSrc !== src0, 'the preview was not reloaded after the recolour: ' + newSrc);
    await page.waitForFunction(() => document.getElementById('imgAfter').complete && document.getElementById('imgAfter').naturalWidth > 0);
    assert(await page.locator('#swatches li[data-fill="#00A86B"]').count() === 1, 'the list does not show the new colour');
  });

  await check('every control, in the list and in the result view, has a name', async () => {
    const nameless = await page.evaluate(() => {
      const text = (ids) => ids.split(/\s+/).map((id) => (document.getElementById(id) || {}).textContent || '').join('').trim();
      return Array.from(document.querySelectorAll('button, input, select, textarea, [role="radiogroup"], [tabindex="0"]'))
        .filter((el) => !((el.getAttribute('aria-label') || '').trim()
          || (el.hasAttribute('aria-labelledby') && text(el.getAttribute('aria-labelledby')))
          || (el.labels && Array.from(el.labels).some((l) => l.textContent.trim()))
          || (el.tagName === 'BUTTON' && el.textContent.trim())))
        .map((el) => el.outerHTML.slice(0, 90));
    });
    assert(nameless.length === 0, 'controls without a name:\n' + nameless.join('\n'));
  });

  await check('Escape closes the colour editor and gives the focus back', async () => {
    await page.locator('#swatches input[type="color"]').first().focus();
    await page.keyboard.press('Escape');
    await page.locator('#viewer').waitFor({ state: 'hidden' });
    const focused = await page.evaluate(() => document.activeElement && document.activeElement.textContent.trim());
    eq(focused, 'Lihat hasil', 'focus after closing');
  });

  await check('a non-picture and an empty file are refused beside their names, in the page', async () => {
    await page.setInputFiles('#fileInput', [
      { name: 'notes.txt', mimeType: 'text/plain', buffer: Buffer.from('bukan gambar\n') },
      { name: 'kosong.png', mimeType: 'image/png', buffer: Buffer.alloc(0) },
    ]);
    const refused = page.locator('#uploads > li[data-status="refused"]');
    await refused.nth(1).waitFor();
    eq(await refused.locator('.name').allTextContents(), ['notes.txt', 'kosong.png'], 'refused rows');
    eq(await refused.locator('.msg').allTextContents(),
      ['notes.txt: bukan file gambar (PNG, JPG, WEBP).', 'kosong.png: file kosong atau lebih besar dari 60 MB.'], 'messages');
    assert(!uploadsSent.includes('notes.txt') && !uploadsSent.includes('kosong.png'), 'a refused file was sent: ' + uploadsSent);
    await refused.first().getByRole('button', { name: /Tutup/ }).click();
    eq(await refused.count(), 1, 'closing a refusal');
  });

  await check('a slow upload shows its progress; a broken picture ends "Gagal" with its message', async () => {
    // 1.5 MB at 1 MB/s: long enough to see the bar move.
    const cdp = await context.newCDPSession(page);
    await cdp.send('Network.enable');
    await cdp.send('Network.emulateNetworkConditions', { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: 1024 * 1024 });
    await page.evaluate(() => {
      window.__progress = [];
      new MutationObserver((list) => {
        for (const m of list) if (m.target.getAttribute && m.target.getAttribute('role') === 'progressbar') window.__progress.push(Number(m.target.getAttribute('aria-valuenow')));
      }).observe(document.getElementById('uploads'), { attributes: true, subtree: true, attributeFilter: ['aria-valuenow'] });
    });
    const junk = Buffer.alloc(1536 * 1024, 0x5a);
    await page.setInputFiles('#fileInput', [{ name: 'rusak.png', mimeType: 'image/png', buffer: junk }]);
    await row('rusak.png').waitFor({ timeout: 20_000 });
    await cdp.send('Network.emulateNetworkConditions', { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: -1 });
    await cdp.detach();
    const seen = await page.evaluate(() => window.__progress);
    assert(seen.some((v) => v > 0 && v < 100), 'no progress between 0 and 100 %: ' + seen);
    await row('rusak.png').locator('.badge', { hasText: 'Gagal' }).waitFor({ timeout: 20_000 });
    const job = JSON.parse((await api(server, 'GET', '/api/jobs')).text).jobs.find((j) => j.name === 'rusak.png');
    eq(await row('rusak.png').locator('.msg').textContent(), job.message, 'the failure message');
    const buttons = await row('rusak.png').locator('.actions button:visible').allTextContents();
    eq(buttons.map((t) => t.trim()), ['Coba lagi', 'Hapus dari daftar'], 'actions of a failed job');
    await row('rusak.png').getByRole('button', { name: 'Hapus dari daftar' }).click();
    await row('rusak.png').waitFor({ state: 'detached' });
  });

  await check('rows are updated in place and forget removes just one', async () => {
    await row('pola-lingkaran.png').locator('.badge', { hasText: 'Selesai' }).waitFor({ timeout: 30_000 });
    await page.evaluate(() => document.querySelectorAll('#jobs > li').forEach((li) => { li.__kept = true; }));
    const leafId = await row('Daun Hijau.PNG').getAttribute('data-id');
    await row('Daun Hijau.PNG').getByRole('button', { name: 'Hapus dari daftar' }).click();
    await row('Daun Hijau.PNG').waitFor({ state: 'detached' });
    await page.waitForTimeout(2200);    // two more polls
    const kept = await page.$$eval('#jobs > li', (els) => els.map((li) => [li.querySelector('.name').textContent, !!li.__kept]));
    eq(kept, [['lencana.png', true], ['pola-lingkaran.png', true]], 'rows after forget (name, same element)');
    const listed = JSON.parse((await api(server, 'GET', '/api/jobs')).text).jobs.map((j) => j.id);
    assert(!listed.includes(leafId) && listed.length === 2, 'the program still lists the forgotten job');
    eq(await page.evaluate(() => document.activeElement.closest('#jobs') !== null), true, 'focus stays in the list after forget');
  });

  await check('a picture dropped on (or pasted into) the page joins the list', async () => {
    const dt = await page.evaluateHandle((b64) => {
      const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
      const d = new DataTransfer();
      d.items.add(new File([bytes], 'dijatuhkan.png', { type: 'image/png' }));
      return d;
    }, leaf.toString('base64'));
    await page.dispatchEvent('#drop', 'dragenter', { dataTransfer: dt });
    assert(await page.locator('#drop.is-over').count() === 1, 'the drop zone does not light up under a drag');
    await page.dispatchEvent('#drop', 'drop', { dataTransfer: dt });
    await row('dijatuhkan.png').locator('.badge', { hasText: 'Selesai' }).waitFor({ timeout: 20_000 });
    assert(await page.locator('#drop.is-over').count() === 0, 'the drop zone stays lit after the drop');
    // A copied picture pasted into the page goes the same way.
    await page.evaluate((b64) => {
      const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
      const d = new DataTransfer();
      d.items.add(new File([bytes], 'tempel.png', { type: 'image/png' }));
      window.dispatchEvent(new ClipboardEvent('paste', { clipboardData: d, bubbles: true }));
    }, badge.toString('base64'));
    await row('tempel.png').locator('.badge', { hasText: 'Selesai' }).waitFor({ timeout: 20_000 });
  });

  await check('a TIFF source gets a note instead of a broken picture', async () => {
    await page.setInputFiles('#fileInput', [files.tiff]);
    await row('kotak.tif').locator('.badge', { hasText: 'Selesai' }).waitFor({ timeout: 20_000 });
    await row('kotak.tif').getByRole('button', { name: 'Lihat hasil' }).click();
    await page.locator('#noteBefore', { hasText: 'TIFF' }).waitFor();
    assert(!(await page.locator('#imgBefore').isVisible()), 'the undecodable source is still shown');
    await page.waitForFunction(() => document.getElementById('imgAfter').complete && document.getElementById('imgAfter').naturalWidth > 0);
    const w = await page.locator('#imgAfter').evaluate((i) => i.getBoundingClientRect().width);
    assert(w > 100, 'the SVG is drawn ' + w + ' px wide without a source to size it by');
    await page.keyboard.press('Escape');
    await row('kotak.tif').getByRole('button', { name: 'Hapus dari daftar' }).click();
    await row('kotak.tif').waitFor({ state: 'detached' });
  });

  await check('"Pilih gambar" without a desktop dialog opens the browser chooser', async () => {
    const [fc] = await Promise.all([
      page.waitForEvent('filechooser', { timeout: 10_000 }),
      page.getByRole('button', { name: 'Pilih gambar' }).click(),
    ]);
    assert(fc.isMultiple(), 'the fallback chooser takes one file only');
    await fc.setFiles([]);
  });

  await check('at 360 px nothing runs off the side; the dark scheme is used', async () => {
    await page.setViewportSize({ width: 360, height: 760 });
    await page.waitForTimeout(200);
    const wide = await page.evaluate(() => document.documentElement.scrollWidth);
    assert(wide <= 360, 'the page is ' + wide + ' px wide at 360');
    await shot('05-narrow-360');
    await row('pola-lingkaran.png').getByRole('button', { name: 'Lihat hasil' }).click();
    await page.waitForFunction(() => document.getElementById('imgAfter').complete && document.getElementById('imgAfter').naturalWidth > 0);
    await page.waitForTimeout(150);
    const wideView = await page.evaluate(() => document.getElementById('viewer').scrollWidth);
    assert(wideView <= 360, 'the result view is ' + wideView + ' px wide at 360');
    await shot('05-narrow-360-result');
    await page.keyboard.press('Escape');
    await page.setViewportSize({ width: 1360, height: 900 });
    await page.emulateMedia({ colorScheme: 'dark' });
    const bg = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    assert(bg !== 'rgb(243, 244, 247)', 'the dark scheme did not change the page');
    await row('lencana.png').getByRole('button', { name: 'Lihat hasil' }).click();
    await page.waitForFunction(() => document.getElementById('imgAfter').complete && document.getElementById('imgAfter').naturalWidth > 0);
    await page.waitForTimeout(150);
    await shot('06-dark-result');
    await page.keyboard.press('Escape');
    await shot('07-dark-list');
    await page.emulateMedia({ colorScheme: 'light' });
  });

  await check('preset and formats chosen in the page are saved', async () => {
    await page.locator('label.choice', { hasText: 'Ilustrasi ringkas' }).click();
    await page.getByLabel('EPS (dengan pratinjau TIFF)').check();
    await page.getByLabel('Hapus latar').check();
    let state = null;
    for (let i = 0; i < 30; i++) {
      state = JSON.parse((await api(server, 'GET', '/api/state')).text);
      if (state.preset === 'illustration-simple' && state.remove_bg) break;
      await sleep(100);
    }
    eq([state.preset, state.formats, state.split, state.abut, state.remove_bg],
      ['illustration-simple', ['eps'], false, false, true], 'program state');
    await page.locator('#saved.show').waitFor();
  });

  const quitAndCheck = async (srv, pg, hadWork) => {
    const workersBefore = ourWorkers();
    // After conversions the workers wait for more; without any there is nothing to see here.
    if (hadWork) assert(workersBefore.length > 0, 'no worker process found to begin with');
    await pg.getByRole('button', { name: 'Keluar', exact: true }).click();
    await pg.locator('#ended', { hasText: 'velkinSVG sudah ditutup' }).waitFor({ timeout: 10_000 });
    const ends = await Promise.race([srv.child.exited, sleep(15_000).then(() => null)]);
    assert(ends, 'velkinsvg is still running 15 s after Keluar');
    eq(ends.code, 0, 'exit status');
    await sleep(300);
    const left = ourWorkers();
    assert(left.length === 0, `worker processes left: ${left} (before: ${workersBefore})`);
  };

  await check('"Keluar" ends the program: status 0, no worker left', async () => {
    await quitAndCheck(server, page, true);
    await shot('08-ended');
  });

  await check('after a restart the page shows the saved preset and formats', async () => {
    const saved = JSON.parse(fs.readFileSync(path.join(env.APPDATA, 'velkinSVG', 'web-settings.json'), 'utf8'));
    eq([saved.preset, saved.formats, saved.split, saved.abut, saved.remove_bg],
      ['illustration-simple', ['eps'], false, false, true], 'settings file');
    server = await startServer();
    await page.goto(server.url);
    await page.waitForFunction(() => document.querySelector('input[name="preset"][value="illustration-simple"]').checked);
    const boxes = await page.$$eval('#optEps, #optJpg, #optSplit, #optAbut, #optBg', (els) => els.map((e) => e.checked));
    eq(boxes, [true, false, false, false, true], 'EPS, JPG, split, abut, remove background');
  });

  await check('a second tab says once that the program stopped answering', async () => {
    const other = await context.newPage();
    watch(other, 'tab2');
    await other.goto(server.url);
    await other.locator('#outputPath', { hasText: 'velkinSVG' }).waitFor();
    await quitAndCheck(server, page, false);
    await other.locator('#banner').waitFor({ state: 'visible', timeout: 10_000 });
    await other.waitForTimeout(4500);   // more failed polls
    eq(await other.locator('#banner').count(), 1, 'banners');
    eq(await other.locator('#toasts > *').count(), 0, 'error messages besides the banner');
    assert((await other.locator('#bannerText').textContent()).includes('tidak menjawab'), 'banner text');
    // The lost connection itself shows as failed loads; only those are expected.
    for (let i = problems.length - 1; i >= 0; i--) {
      if (/^tab2 console: Failed to load resource: net::ERR_CONNECTION_REFUSED/.test(problems[i])) problems.splice(i, 1);
    }
    await other.close();
  });

  await check('no console error, page error or CSP violation on the way', async () => {
    assert(problems.length === 0, problems.join('\n'));
    // The listener itself works: a connection the page's policy forbids (another
    // loopback port; refused before anything is sent) is reported.
    await page.evaluate(() => fetch('http://127.0.0.1:9/').catch(() => {}));
    await page.waitForTimeout(300);
    assert(problems.some((p) => p.startsWith('CSP on ') && p.includes('connect-src')), 'a forbidden fetch was not reported: ' + problems);
  });
} catch (e) {
  failed++;
  console.log('FAIL the run stopped: ' + (e && e.stack || e));
}
console.log('screenshots in ' + shots);
await finish();
