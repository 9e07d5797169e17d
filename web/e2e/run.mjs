// Chromium end-to-end suite: the built page, the real native side behind the
// harness, Debian's chromium driven by playwright-core. Each test gets a fresh
// home (a clean installation). Exit 77 when chromium or the binary is missing.
//   node e2e/run.mjs --cli build/dev/bin/corvane-cli --dist build/dev/share/corvane/web
//   [--node-modules DIR]  where playwright-core is installed (default: the dev
//                         build's, build/dev/web/page/node_modules)
//   [--shots DIR]   also write the screenshots of the README into DIR
//   [--perf]        also run the measurements (5,000 notes, 1 MB note)
//   [--only NAME]   run the tests whose name contains NAME
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { createRequire } from 'node:module';
import { mkdir, mkdtemp, readFile, readdir, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { gzipSync } from 'node:zlib';
import { fileURLToPath } from 'node:url';
import { startHarness } from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, '..', '..');
const args = process.argv.slice(2);
const opt = (name, fallback) => {
  const i = args.indexOf(name);
  return i >= 0 ? args[i + 1] : fallback;
};
const cli = path.resolve(opt('--cli', path.join(repo, 'build/dev/bin/corvane-cli')));
const dist = path.resolve(opt('--dist', path.join(repo, 'build/dev/share/corvane/web')));
// The build installs the page's packages in its own folder, not in web/.
const nodeModules = path.resolve(opt('--node-modules', path.join(repo, 'build/dev/web/page/node_modules')));
const shots = opt('--shots', null);
const only = opt('--only', null);
const perf = args.includes('--perf');
// Where the layout test leaves its screenshots to be looked at (not the README's).
const layoutShots = process.env.CORVANE_LAYOUT_SHOTS ?? null;
const chromiumPath = process.env.CORVANE_CHROMIUM ?? '/usr/bin/chromium';

function skip(why) {
  console.log(`SKIP: ${why}`);
  process.exit(77);
}
if (!existsSync(chromiumPath)) skip(`${chromiumPath} not found (apt-get install chromium)`);
if (!existsSync(cli)) skip(`${cli} not built`);
if (!existsSync(path.join(dist, 'index.html'))) skip(`${dist}/index.html not built`);
let chromium;
try {
  ({ chromium } = createRequire(path.join(nodeModules, 'run.cjs'))('playwright-core'));
} catch {
  skip(`playwright-core not installed in ${nodeModules} (the build installs it)`);
}

const browser = await chromium.launch({
  executablePath: chromiumPath,
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--no-first-run'],
});

const PNG_1x1_RED =
  'iVBORw0KGgoAAAANSUhEUgAAABAAAAAQCAIAAACQkWg2AAAAF0lEQVR4nGP8z8BAEmAiTfmohlENQ0oDAMXZAR/WLvLjAAAAAElFTkSuQmCC';

// One fresh installation and one page on it.
async function session(t, { home, env, colorScheme = 'light', viewport = { width: 1100, height: 760 }, allowErrors = null } = {}) {
  const h = await startHarness({ cli, dist, home, env });
  const context = await browser.newContext({ viewport, colorScheme });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  page.on('console', (m) => {
    if (m.type() === 'error') errors.push(m.text());
  });
  const foreign = [];
  page.on('request', (r) => {
    if (!r.url().startsWith(h.url) && !r.url().startsWith('data:')) foreign.push(r.url());
  });
  t.cleanup.push(async () => {
    await context.close();
    const { code, signal } = await h.close();
    assert.equal(signal, null, `corvane-cli ended by ${signal}: ${h.stderr.join('')}`);
    assert.equal(code, 0, `corvane-cli exit ${code}: ${h.stderr.join('')}`);
    assert.deepEqual(foreign, [], 'requests left the page origin');
    assert.deepEqual(errors.filter((e) => !(allowErrors && allowErrors.test(e))), [], 'page errors');
  });
  const invoke = (cmd, a = {}) => page.evaluate(([c, x]) => window.__TAURI__.core.invoke(c, x), [cmd, a]);
  await page.goto(h.url);
  await page.waitForFunction(() => document.querySelector('.grid, .empty-state, .notice.error'));
  return { h, page, invoke };
}

async function shot(page, name) {
  if (!shots) return;
  await mkdir(shots, { recursive: true });
  await page.waitForTimeout(120);
  await page.screenshot({ path: path.join(shots, `${name}.png`) });
}

const cardNames = (page) => page.$$eval('.card h2', (els) => els.map((e) => e.textContent));

async function createNote(page, name) {
  await page.keyboard.press('Control+n');
  await page.fill('dialog input', name);
  await page.keyboard.press('Enter');
  await page.waitForSelector('.editor .page[contenteditable="true"]');
}

async function saved(page) {
  await page.waitForFunction(() => document.querySelector('.save-state')?.textContent === 'Saved', null, { timeout: 10000 });
}

// Polls until `fn` holds; the native side answers on its own time.
async function until(fn, what, ms = 10000) {
  const end = Date.now() + ms;
  while (!(await fn())) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}
const answers = (h, cmd) => h.answered.filter((c) => c === cmd).length;

const tests = [];
const test = (name, fn) => tests.push({ name, fn });

test('a fresh home shows the empty state, and a search field with focus', async (t) => {
  const { h, page } = await session(t);
  await page.waitForSelector('.empty-state');
  assert.match(await page.textContent('.empty-state'), /Write your first note/);
  assert.equal(await page.evaluate(() => document.activeElement?.id), 'search');
  // Esc on an empty search hides the tray.
  await page.keyboard.press('Escape');
  await until(() => answers(h, 'hide_window') === 1, 'hide_window');
});

test('create, edit, search finds the edit, rename, delete', async (t) => {
  const { h, page } = await session(t);
  await createNote(page, 'Groceries');
  await page.keyboard.type('buy oat milk and quinces ');
  await page.keyboard.press('Control+b');
  await page.keyboard.type('today');
  await saved(page);
  const file = await readFile(path.join(h.home, 'Corvane/Notes/groceries.md'), 'utf8');
  // The note is a Markdown file: its name as a heading, bold as **.
  assert.match(file, /^# Groceries\n/);
  assert.match(file, /quinces \*\*today\*\*/);

  await page.keyboard.press('Escape');
  await page.waitForSelector('.card[data-id="groceries"]');
  await page.focus('#search');
  await page.keyboard.type('quince');
  await page.waitForFunction(() => document.querySelector('.grid-view')?.getAttribute('aria-label') === 'Search results');
  assert.deepEqual(await cardNames(page), ['Groceries']);
  await page.keyboard.press('Enter'); // every word
  await page.waitForSelector('text=searched every word');
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('Enter');
  await page.waitForSelector('.editor .title');
  await page.fill('.editor .title', 'Shopping');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => document.activeElement?.classList.contains('page'));
  await page.keyboard.press('Escape');
  // Back on the grid the card that was open has the focus again.
  await page.waitForFunction(() => document.activeElement?.getAttribute('data-id') === 'groceries');
  await page.keyboard.press('Escape'); // clears the search
  await page.waitForFunction(() => [...document.querySelectorAll('.card h2')].some((e) => e.textContent === 'Shopping'));
  assert.equal(await page.inputValue('#search'), '');

  await page.click('.card[data-id="groceries"]');
  await page.click('button.danger:text("Delete")');
  await page.waitForSelector('dialog[open]');
  await page.click('dialog button.danger');
  await page.waitForSelector('.empty-state');
  assert.equal(existsSync(path.join(h.home, 'Corvane/Notes/groceries.md')), false);
});

test('pin and reorder survive a reload', async (t) => {
  const { h, page, invoke } = await session(t);
  for (const n of ['Alpha', 'Beta', 'Gamma']) await invoke('create_note', { name: n });
  // No reload: the cards arrive with "notes:updated".
  await page.waitForFunction(() => document.querySelectorAll('.card').length === 3);
  const ids = () => page.$$eval('.card', (cs) => cs.map((c) => c.dataset.id).join());
  const first = (await ids()).split(',');
  assert.deepEqual(first.slice().sort(), ['alpha', 'beta', 'gamma']);
  // Pin the last card: it moves to the front.
  const [x, y, pinned] = first;
  await page.focus(`.card[data-id="${pinned}"]`);
  await page.keyboard.press('Alt+p');
  await page.waitForFunction((id) => document.querySelector('.card')?.getAttribute('data-id') === id, pinned);
  assert.equal(await ids(), [pinned, x, y].join());
  // Alt+Right moves x past y; the pinned card stays in front.
  await page.focus(`.card[data-id="${x}"]`);
  await page.keyboard.press('Alt+ArrowRight');
  await page.waitForFunction((want) => [...document.querySelectorAll('.card')].map((c) => c.dataset.id).join() === want, [pinned, y, x].join());
  await until(() => answers(h, 'remember_grid_state') === 1, 'the card order to be stored');
  await page.reload();
  await page.waitForSelector('.card');
  assert.equal(await ids(), [pinned, y, x].join());
  assert.ok((await page.getAttribute(`.card[data-id="${pinned}"]`, 'class')).includes('pinned'));
  // Dragging with the mouse: x back in front of y.
  await page.dragAndDrop(`.card[data-id="${x}"]`, `.card[data-id="${y}"]`);
  await page.waitForFunction((want) => [...document.querySelectorAll('.card')].map((c) => c.dataset.id).join() === want, [pinned, x, y].join());
  await until(() => answers(h, 'remember_grid_state') === 2, 'the card order to be stored');
  await page.reload();
  await page.waitForSelector('.card');
  assert.equal(await ids(), [pinned, x, y].join());
});

test('hide a card, then bring it back from the hidden notes', async (t) => {
  const { page, invoke } = await session(t);
  for (const n of ['One', 'Two']) await invoke('create_note', { name: n });
  await page.waitForFunction(() => document.querySelectorAll('.card').length === 2);
  await page.focus('.card[data-id="one"]');
  await page.keyboard.press('Alt+h');
  await page.waitForFunction(() => document.querySelectorAll('.card').length === 1);
  await page.click('button:text("Hidden notes (1)")');
  await page.waitForSelector('.hidden-list li');
  assert.match(await page.textContent('.hidden-list'), /One/);
  await page.click('button:text("Show all again")');
  await page.waitForSelector('text=No hidden notes');
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => document.querySelectorAll('.card').length === 2);
});


// Notes written straight into the notes folder, oldest first ("Note 0001" is
// the oldest); a few with names the tests look for.
async function homeWithNotes(t, count, extra = []) {
  const home = await mkdtemp(path.join(tmpdir(), 'corvane-many-'));
  t.cleanup.push(() => rm(home, { recursive: true, force: true }));
  const dir = path.join(home, 'Corvane/Notes');
  await mkdir(dir, { recursive: true, mode: 0o700 });
  const { utimes } = await import('node:fs/promises');
  const base = Date.now() / 1000 - count * 60 - 3600;
  for (let i = 1; i <= count; i++) {
    const name = `Note ${String(i).padStart(4, '0')}`;
    const file = path.join(dir, `note-${i}.md`);
    await writeFile(file, `${name}\nline of note ${i} https://example.com/a/very/long/address/that/goes/on/and/on?with=query&and=more\n`, { mode: 0o600 });
    await utimes(file, base + i * 60, base + i * 60);
  }
  for (const [id, text] of extra) await writeFile(path.join(dir, `${id}.md`), text, { mode: 0o600 });
  return home;
}

test('typing on a focused card searches and changes no note; pin and hide undo', async (t) => {
  const { h, page, invoke } = await session(t);
  for (const n of ['Roadmap', 'Help desk', 'Groceries']) await invoke('create_note', { name: n });
  await page.waitForFunction(() => document.querySelectorAll('.card').length === 3);
  // After leaving the editor the focus is on a card: typing goes to the search.
  await page.click('.card[data-id="groceries"]');
  await page.waitForSelector('.editor .page[contenteditable="true"]');
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => document.activeElement?.getAttribute('data-id') === 'groceries');
  await page.keyboard.type('help');
  assert.equal(await page.inputValue('#search'), 'help');
  assert.equal(await page.evaluate(() => document.activeElement?.id), 'search');
  await page.waitForFunction(() => [...document.querySelectorAll('.card h2')].map((e) => e.textContent.trim()).join() === 'Help desk');
  assert.equal(await page.$eval('.card h2 mark', (m) => m.textContent), 'Help');
  await page.keyboard.press('Escape');
  await page.focus('.card[data-id="roadmap"]');
  await page.keyboard.type('roadmap ph');
  assert.equal(await page.inputValue('#search'), 'roadmap ph');
  assert.equal(sent(h, 'toggle_pin') + sent(h, 'hide_note'), 0, 'no typed letter pinned or hid a note');
  assert.equal((await invoke('get_settings')).hiddenCount, 0);
  await page.keyboard.press('Escape');

  // Alt+P pins with an Undo; the pinned mark shows in search results too.
  await page.focus('.card[data-id="roadmap"]');
  await page.keyboard.press('Alt+p');
  await page.waitForSelector('.toast .undo');
  await page.waitForFunction(() => document.querySelector('.card')?.dataset.id === 'roadmap');
  await page.focus('#search');
  await page.keyboard.type('road');
  await page.waitForFunction(() => document.querySelector('.grid-view')?.getAttribute('aria-label') === 'Search results');
  assert.ok((await page.getAttribute('.card[data-id="roadmap"]', 'class')).includes('pinned'));
  await page.click('.toast .undo');
  await page.waitForFunction(() => !document.querySelector('.card[data-id="roadmap"]')?.classList.contains('pinned'));
  await page.keyboard.press('Escape');
  // Alt+H hides, Undo brings it back.
  const helpId = await page.$$eval('.card', (cs) => cs.find((c) => c.querySelector('h2')?.textContent === 'Help desk')?.dataset.id);
  assert.ok(helpId, `cards: ${await page.$$eval('.card', (cs) => cs.map((c) => c.dataset.id).join())}`);
  await page.focus(`.card[data-id="${helpId}"]`);
  await page.keyboard.press('Alt+h');
  await page.waitForFunction(() => document.querySelectorAll('.card').length === 2);
  await page.click('.toast .undo');
  await page.waitForFunction(() => document.querySelectorAll('.card').length === 3);
  assert.equal((await invoke('get_settings')).hiddenCount, 0);
  // The context menu names the keys.
  await page.click(`.card[data-id="${helpId}"]`, { button: 'right' });
  await page.waitForSelector('.card-menu');
  assert.match(await page.textContent('.card-menu'), /OpenEnter.*PinAlt\+P.*HideAlt\+H/);
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => !document.querySelector('.card-menu'));
});

test('all notes: "N more" opens a list of every note that scrolls to the oldest and filters by the search', async (t) => {
  const home = await homeWithNotes(t, 500, [['meeting', 'Meeting notes\nagenda\n']]);
  const { page } = await session(t, { home, viewport: { width: 1100, height: 760 } });
  await page.waitForFunction(() => {
    const more = document.querySelector('.grid-foot .more');
    return more && more.textContent === `${501 - document.querySelectorAll('.card').length} more notes`;
  });
  await page.click('.grid-foot .more');
  await page.waitForSelector('.all-row[data-index="0"][data-id]');
  assert.equal(await page.textContent('[data-testid="all-count"]'), '501 notes');
  assert.ok((await page.$$('.all-row')).length < 60, 'only the rows in view exist');
  await page.focus('.all-row[data-index="0"]');
  await page.keyboard.press('End');
  await page.waitForSelector('.all-row[data-index="500"][data-id]');
  assert.match(await page.textContent('.all-row[data-index="500"]'), /Note 0001/);
  if (layoutShots) await page.screenshot({ path: path.join(layoutShots, 'all-notes.png') });
  // Typing filters the list by name.
  await page.keyboard.type('meet');
  assert.equal(await page.inputValue('#search'), 'meet');
  await page.waitForFunction(() => document.querySelector('[data-testid="all-count"]')?.textContent.startsWith('1 note'));
  assert.match(await page.textContent('.all-row[data-index="0"]'), /Meeting notes/);
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('Enter');
  await page.waitForSelector('.editor .title');
  assert.equal(await page.inputValue('.editor .title'), 'Meeting notes');
  // Ctrl+L opens the list from anywhere; Esc goes back to the cards.
  await page.keyboard.press('Escape');
  await page.keyboard.press('Control+l');
  await page.waitForSelector('#all-title');
});

test('the layout holds from a narrow window to a wide one', async (t) => {
  const home = await homeWithNotes(t, 40, [['pinned', 'Pinned one\n' + 'word '.repeat(200) + '\n']]);
  const { page, invoke } = await session(t, { home });
  await invoke('toggle_pin', { id: 'pinned' });
  for (const width of [560, 820, 1400]) {
    await page.setViewportSize({ width, height: width < 800 ? 640 : 820 });
    await page.reload();
    await page.waitForSelector('.card');
    await page.waitForTimeout(200);
    const trouble = await page.evaluate(() => {
      const out = [];
      const w = document.documentElement.clientWidth;
      for (const b of document.querySelectorAll('header.bar button, header.bar input')) {
        const r = b.getBoundingClientRect();
        if (r.right > w + 0.5 || r.left < -0.5) out.push(`${b.textContent || b.id} cut at ${Math.round(r.right)} of ${w}`);
      }
      const nav = document.querySelector('header.bar nav');
      if (nav && nav.scrollWidth > nav.clientWidth + 1) out.push('the buttons scroll');
      const search = document.getElementById('search').getBoundingClientRect();
      if (search.width < 200) out.push(`search only ${search.width}px wide`);
      return out;
    });
    assert.deepEqual(trouble, [], `at ${width} px`);
    if (layoutShots) {
      await mkdir(layoutShots, { recursive: true });
      await page.screenshot({ path: path.join(layoutShots, `layout-${width}.png`) });
    }
  }
});

test('markup from a note file never runs script', async (t) => {
  const home = await mkdtemp(path.join(tmpdir(), 'corvane-e2e-'));
  t.cleanup.push(() => rm(home, { recursive: true, force: true }));
  await mkdir(path.join(home, 'Corvane/Notes'), { recursive: true, mode: 0o700 });
  await writeFile(
    path.join(home, 'Corvane/Notes/trap.md'),
    'Trap\n<div><b>bold</b><img src=x onerror="window.__ran=1"><script>window.__ran=2</script><a href="javascript:window.__ran=3">link</a><iframe src="https://example.com"></iframe></div>',
    { mode: 0o600 },
  );
  // Chromium reports the handler attribute to the page's Content-Security-Policy
  // as soon as it parses it, even in the inert template the sanitiser uses; the
  // report is the policy doing its job, so it is expected here.
  const { page } = await session(t, { home, allowErrors: /Executing inline event handler violates/ });
  await page.waitForSelector('.card[data-id="trap"]');
  await page.click('.card[data-id="trap"]');
  await page.waitForSelector('.editor .page[contenteditable="true"]');
  await page.click('.editor .page a');
  await page.waitForTimeout(200);
  assert.equal(await page.evaluate(() => window.__ran), undefined);
  assert.equal(await page.$eval('.editor .page', (e) => e.innerHTML), '<div><b>bold</b><a>link</a></div>');
});

test('a large note is edited in chunks: typing anywhere, a jump, a line joined and undone keep every other line of its file, an untouched paragraph byte for byte', async (t) => {
  const home = await mkdtemp(path.join(tmpdir(), 'corvane-e2e-'));
  t.cleanup.push(() => rm(home, { recursive: true, force: true }));
  await mkdir(path.join(home, 'Corvane/Notes'), { recursive: true, mode: 0o700 });
  // One Markdown paragraph of 3,000 lines (no blank line between them), with
  // a line that must not become a list of its own.
  const lines = Array.from({ length: 3000 }, (_, i) => `Line ${String(i).padStart(4, '0')} of a long paragraph`);
  lines[1200] = '2. not a list';
  const file = path.join(home, 'Corvane/Notes/big.md');
  // A second long paragraph the edits leave alone stays byte for byte (the
  // writer would put its emphasis as *…*).
  const other = Array.from({ length: 60 }, (_, i) => `Other ${i}, _kept as written_`);
  await writeFile(file, `# Big\n\n${lines.join('\n')}\n\n${other.join('\n')}\n`, { mode: 0o600 });
  const { page } = await session(t, { home });
  await page.click('.card[data-id="big"]');
  await page.waitForSelector('.editor .page[contenteditable="true"]');
  assert.ok((await page.$$eval('.editor .page > .cv-chunk', (e) => e.length)) > 5);
  const line = async (text) => {
    // The line is brought into view and clicked; End puts the caret after it.
    const box = await page.evaluateHandle((t) => [...document.querySelectorAll('.editor .page div')].find((d) => d.textContent === t && !d.children.length), text);
    await box.evaluate((d) => d.scrollIntoView({ block: 'center' }));
    await box.click();
    await page.keyboard.press('End');
  };
  await line(lines[2999]);
  await page.keyboard.type(' end');
  // The first line of the page is the blank line under the title.
  await page.keyboard.press('Control+Home');
  await page.keyboard.type('Start');
  await line(lines[1500]);
  await page.keyboard.type(' mid');
  await line(lines[2100]);
  await page.keyboard.press('Enter');
  await page.keyboard.type('a new line');
  // Lines 2000 and 2400 start chunks: joining a line with the one before it
  // across a chunk's edge, undone, and kept.
  await line(lines[2400]);
  await page.keyboard.press('Home');
  await page.keyboard.press('Backspace');
  await page.keyboard.press('Control+z');
  await line(lines[2000]);
  await page.keyboard.press('Home');
  await page.keyboard.press('Backspace');
  await page.keyboard.press('Escape');
  await page.waitForSelector('.card[data-id="big"]');
  const want = [...lines];
  want[2999] += ' end';
  want[1500] += ' mid';
  want.splice(2101, 0, 'a new line');
  want.splice(1999, 2, want[1999] + want[2000]);
  const expected = `# Big\nStart\n${want.join('\n')}\n\n${other.join('\n')}\n`;
  try {
    await until(async () => (await readFile(file, 'utf8')) === expected, 'the edits in the file', 20000);
  } catch (e) {
    const got = (await readFile(file, 'utf8')).split('\n');
    const exp = expected.split('\n');
    const at = got.findIndex((l, i) => l !== exp[i]);
    throw new Error(`${e.message}: line ${at}: ${JSON.stringify(got.slice(at - 1, at + 3))} != ${JSON.stringify(exp.slice(at - 1, at + 3))}`);
  }
});

test('import a Markdown file opens it in the editor', async (t) => {
  const dir = await mkdtemp(path.join(tmpdir(), 'corvane-import-'));
  t.cleanup.push(() => rm(dir, { recursive: true, force: true }));
  await writeFile(path.join(dir, 'Packing list.md'), 'socks\r\nrain coat & boots\r\n');
  const { page } = await session(t, { env: { CORVANE_CHOOSE_FILE: path.join(dir, 'Packing list.md') } });
  await page.click('nav button:text("Import")');
  await page.waitForSelector('.editor .page[contenteditable="true"]');
  assert.equal(await page.inputValue('.editor .title'), 'Packing list');
  assert.equal(await page.$eval('.editor .page', (e) => e.innerText.trim()), 'socks\nrain coat & boots');
});

test('a pasted PNG shows as an image and is saved with the note', async (t) => {
  const { h, page } = await session(t);
  await createNote(page, 'Pictures');
  await page.keyboard.type('a red square:');
  await page.evaluate(async (b64) => {
    const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
    const dt = new DataTransfer();
    dt.items.add(new File([bytes], 'red.png', { type: 'image/png' }));
    document.querySelector('.editor .page').dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true }));
  }, PNG_1x1_RED);
  await page.waitForFunction(() => {
    const img = document.querySelector('.editor .page img');
    return img && img.complete && img.naturalWidth === 16;
  });
  await saved(page);
  const file = await readFile(path.join(h.home, 'Corvane/Notes/pictures.md'), 'utf8');
  // The image is a file beside the notes, linked from the Markdown.
  const link = /!\[\]\((attachments\/Pasted%20image%20[0-9]{14}\.png)\)/.exec(file);
  assert.ok(link, file);
  assert.ok((await readFile(path.join(h.home, 'Corvane/Notes', decodeURIComponent(link[1])))).length > 0);
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => {
    const img = document.querySelector('.card[data-id="pictures"] img');
    return img && img.complete && img.naturalWidth > 0;
  });
});

test('settings change the grid size', async (t) => {
  const { h, page, invoke } = await session(t);
  for (let i = 1; i <= 12; i++) await invoke('create_note', { name: `Note ${i}` });
  await page.reload();
  await page.waitForSelector('.card');
  // The tray menu's Settings item arrives as an event.
  await page.evaluate(() => window.__cvEmit('menu:settings', null));
  await page.waitForSelector('select[name="grid-size"]');
  await page.selectOption('select[name="grid-size"]', '9');
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => document.querySelectorAll('.card').length === 9);
  assert.equal(await page.$eval('.grid', (g) => getComputedStyle(g).gridTemplateColumns.split(' ').length), 3);
  const settings = await invoke('get_settings');
  assert.equal(settings.gridCount, 9);
  assert.equal(settings.gridCountExplicit, true);
  await until(() => h.commands.some((c) => c.cmd === 'fit_grid_window' && c.args.desiredWidth > 0 && c.args.singleHeight > 0), 'fit_grid_window');
  await until(() => h.commands.some((c) => c.cmd === 'settings_window' && c.args.active === true), 'settings_window on');
  await until(() => h.commands.some((c) => c.cmd === 'settings_window' && c.args.active === false), 'settings_window off');
});

test('a milestone toast appears at the 25th thought', async (t) => {
  const { h, page, invoke } = await session(t);
  for (let i = 1; i <= 24; i++) await invoke('create_note', { name: `Thought ${i}` });
  await createNote(page, 'The twenty-fifth');
  await page.waitForSelector('.toast.milestone', { timeout: 10000 });
  assert.match(await page.textContent('.toast.milestone'), /25 thoughts cleared/);
  await until(() => h.commands.some((c) => c.cmd === 'notif_hold' && c.args.active === true), 'the window to be held while the toast is up');
});

// Both colour schemes of what the page shows now.
async function shots2(page, name) {
  if (!shots) return;
  for (const colorScheme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme });
    await shot(page, `${name}-${colorScheme}`);
  }
  await page.emulateMedia({ colorScheme: 'light' });
}

test('AI: provider test, model, a run on the open note, a cancelled run, the results in the notices', async (t) => {
  const home = await mkdtemp(path.join(tmpdir(), 'corvane-ai-'));
  t.cleanup.push(() => rm(home, { recursive: true, force: true }));
  const bin = path.join(home, '.local/bin');
  await mkdir(bin, { recursive: true });
  // A stand-in tool: answers at once, or waits (until cancelled) while the
  // marker file exists.
  await writeFile(
    path.join(bin, 'claude'),
    `#!/bin/sh\nif [ -f "${home}/slow" ]; then echo $$ > "${home}/tool.pid"; exec sleep 60; fi\n` +
      `echo '{"type":"result","subtype":"success","result":"Found seven photos.","total_cost_usd":0.01}'\n`,
    { mode: 0o755 },
  );
  t.cleanup.push(async () => {
    const pid = Number(await readFile(path.join(home, 'tool.pid'), 'utf8').catch(() => '0'));
    if (pid > 0) {
      try {
        process.kill(pid, 'SIGKILL');
      } catch {}
    }
  });
  const { h, page, invoke } = await session(t, { home, env: { CORVANE_APPROVE_AI: 'allow', SHELL: '/bin/sh' } });

  await page.click('nav button:text("Settings")');
  await page.waitForSelector('fieldset:has(legend:text("AI")) select');
  await page.selectOption('fieldset:has(legend:text("AI")) select', 'claude');
  await page.click('button:text("Test the connection")');
  await page.waitForSelector('[data-testid="ai-test"]');
  // The page shows the test's own answer, success or failure alike.
  let expected;
  try {
    expected = await invoke('test_ai_provider', { provider: 'claude' });
  } catch (e) {
    expected = String(e?.message ?? e).replace(/^Error: /, '');
  }
  assert.equal(await page.textContent('[data-testid="ai-test"]'), expected);
  await page.fill('input[aria-label="Model"]', 'sonnet');
  await page.click('button:text("Save model")');
  await until(async () => (await invoke('get_settings')).models?.claude === 'sonnet', 'the model to be saved');
  await shots2(page, 'ai-settings');

  await page.keyboard.press('Escape');
  await createNote(page, 'Trip');
  await page.keyboard.type('find photos of the coast');
  await saved(page);
  await page.click('button.ai-run');
  await page.waitForSelector('.toast:has-text("Found seven photos.")', { timeout: 15000 });
  // The done block the run wrote shows in the open editor.
  await page.waitForFunction(() => document.querySelector('.editor .page')?.textContent.includes('Found seven photos.'));
  assert.match(await readFile(path.join(home, 'Corvane/Notes/trip.md'), 'utf8'), /Found seven photos\./);

  await writeFile(path.join(home, 'slow'), '');
  await page.click('.editor .page');
  await page.keyboard.press('Control+End');
  await page.keyboard.press('Enter');
  await page.keyboard.type('and the harbour');
  await page.click('button.ai-run');
  await page.waitForSelector('.ai-state');
  await until(() => existsSync(path.join(home, 'tool.pid')), 'the tool to start');
  assert.equal(await page.isVisible('button.ai-run'), false);
  // The note is written natively during the run; the page does not compete.
  assert.equal(await page.getAttribute('.editor .page', 'contenteditable'), 'false');
  await shots2(page, 'ai-running');
  await page.click('button:text("Stop AI run")');
  await page.waitForSelector('button.ai-run:not([disabled])', { timeout: 15000 });
  await page.waitForSelector('.toast.error');
  assert.ok(h.answered.includes('cancel_ai'));
  const body = await readFile(path.join(home, 'Corvane/Notes/trip.md'), 'utf8');
  assert.match(body, /and the harbour/);
  assert.equal(body.match(/Corvane AI — started/g)?.length, 2, 'both started blocks are kept');
  await page.waitForFunction(() => document.querySelector('.editor .page')?.getAttribute('contenteditable') === 'true');

  await page.keyboard.press('Escape');
  await page.click('nav button:text("Notices")');
  await page.waitForSelector('.log li');
  const log = await page.$$eval('.log li .text', (els) => els.map((e) => e.textContent));
  const native = (await invoke('get_notification_log')).map((e) => e.text).reverse();
  assert.deepEqual(log, native);
  assert.ok(log.length >= 2, `both runs are in the log: ${JSON.stringify(log)}`);
  assert.ok(log.some((x) => x.includes('Found seven photos.') || x.includes('Trip')), JSON.stringify(log));
  // An entry the page adds shows the next time the screen opens.
  await invoke('log_notification', { text: 'Hello from the page', kind: 'info' });
  await page.click('nav button:text("Notes")');
  await page.click('nav button:text("Notices")');
  await page.waitForSelector('.log li:first-child:has-text("Hello from the page")');
  await shots2(page, 'notices');
});

test('account: the build without accounts, sign-in failures, diagnostics consent, account:updated', async (t) => {
  const { h, page, invoke } = await session(t);
  await page.click('nav button:text("Account")');
  await page.waitForSelector('[data-testid="account-summary"]');
  // No sign-in service in this build: it says so and offers no button that cannot work.
  assert.equal(await page.textContent('[data-testid="account-summary"]'), 'Sign-in is not available in this build.');
  assert.match(await page.textContent('[data-testid="no-service"]'), /needs a Corvane account service, and this build has none configured/);
  assert.equal(await page.locator('.account button:text("Sign in with Google")').count(), 0);
  assert.equal(await page.locator('.account input[type="email"]').count(), 0);
  // A summary that says the service is there shows the sign-in; the native
  // side's own refusal still comes through as it stands.
  await page.evaluate(() => window.__cvEmit('account:updated', { enabled: false, signedIn: false, email: '', provider: '', configured: true }));
  await page.waitForSelector('[data-testid="account-summary"]:text("Not signed in. Cloud sync is off.")');
  await page.click('button:text("Sign in with Google")');
  await page.waitForSelector('.account [role="alert"]');
  assert.match(await page.textContent('.account [role="alert"]'), /^Accounts aren't set up in this build — /);
  await page.evaluate(() => window.__cvEmit('account:updated', { enabled: false, signedIn: false, email: '', provider: '', configured: true }));
  await page.fill('input[type="email"]', 'not-an-address');
  await page.click('button:text("E-mail me a sign-in link")');
  await page.waitForSelector('.account [role="alert"]:text("Enter a valid email address.")');
  assert.equal(answers(h, 'sign_in_email'), 0);

  // The tray lock lives in Settings ("Start and lock"), tested there.
  assert.equal(await page.locator('.account input[name="tray-lock"]').count(), 0);
  assert.match(await page.textContent('.account .consent'), /warnings and errors/);
  const telemetry = page.locator('.account input[name="telemetry"]');
  assert.equal(await telemetry.isChecked(), true);
  await telemetry.uncheck();
  await until(async () => (await invoke('get_settings')).betaTelemetry === false, 'diagnostics to be off');
  await shots2(page, 'account');

  // A sign-in that finished elsewhere (the browser callback) arrives as an event.
  await page.evaluate(() =>
    window.__cvEmit('account:updated', { enabled: true, signedIn: true, email: 'ada@example.com', provider: 'google', biometric: true }),
  );
  await page.waitForSelector('[data-testid="account-summary"]:text("Signed in as ada@example.com with Google.")');
  await page.click('button:text("Sign out")');
  await page.waitForSelector('[data-testid="account-summary"]:text("Sign-in is not available in this build.")');
  assert.equal(answers(h, 'sign_out'), 1);
});

test('screenshots of grid, editor, settings and insights', async (t) => {
  if (!shots) return 'skipped (no --shots)';
  const home = await mkdtemp(path.join(tmpdir(), 'corvane-shots-'));
  t.cleanup.push(() => rm(home, { recursive: true, force: true }));
  const notes = path.join(home, 'Corvane/Notes');
  await mkdir(notes, { recursive: true, mode: 0o700 });
  const sample = {
    'welcome-to-corvane': 'Welcome to Corvane\n<div>Every note is a card. <b>Pin</b> what matters, drag cards into your order.</div><div>- [ ] Try the search field</div><div>- [x] Open the tray</div>',
    'reading-list': 'Reading list\n<div>The Dispossessed</div><div>A Pattern Language</div><div>Thinking in Systems</div>',
    'trip-to-lisbon': 'Trip to Lisbon\n<div>Flights booked for <span style="color:#3346d6">14 May</span></div><div>⸻</div><div>Pastéis de Belém, Alfama walk, tram 28</div>',
    'weekly-review': 'Weekly review\n<div>What went well, what to drop, what to start.</div>',
    'ideas': 'Ideas\n<div>A tiny app that tracks how long tea steeps</div><div>Garden planner with a frost calendar</div>',
    'a-very-long-title-that-keeps-going-and-going-to-show-that-it-never-overflows-its-card': 'A very long title that keeps going and going to show that it never overflows its card\n<div>Supercalifragilisticexpialidociousandthensomemorelettersthatneverbreakanywhere</div>',
  };
  for (const [id, body] of Object.entries(sample)) await writeFile(path.join(notes, `${id}.md`), body, { mode: 0o600 });
  // A returning user: no first-run tutorial offer over the grid.
  await mkdir(path.join(home, '.config/corvane'), { recursive: true, mode: 0o700 });
  await writeFile(path.join(home, '.config/corvane/defaults.json'), JSON.stringify({ corvane_tutorial_seen: true }), { mode: 0o600 });
  // Some history for the chart: a working rhythm over the last two months.
  const history = {};
  for (let a = 0; a < 64; a++) {
    const d = new Date();
    d.setDate(d.getDate() - a);
    const key = `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;
    const weekday = d.getDay() % 6 !== 0;
    const n = weekday ? 3 + ((a * 7) % 11) : a % 3;
    history[key] = { thoughts: n, words: n * 23, clips: n % 4, followups: a % 5 === 0 ? 1 : 0, documents: a % 9 === 0 ? 1 : 0, builds: 0, summons: n + 2, focusSessions: a % 4 === 0 ? 1 : 0 };
  }
  const sum = (k) => Object.values(history).reduce((s, d) => s + d[k], 0);
  await writeFile(
    path.join(home, 'Corvane/stats.json'),
    JSON.stringify({ thoughts: sum('thoughts'), words: sum('words'), clips: sum('clips'), followups: sum('followups'), documents: sum('documents'), builds: 0, summons: sum('summons'), focusSessions: sum('focusSessions'), activeDays: 64, lastActiveDay: '', celebrated: ['thoughts:25', 'thoughts:100'], history }),
    { mode: 0o600 },
  );
  for (const scheme of ['light', 'dark']) {
    const { page, invoke } = await session(t, { home, colorScheme: scheme });
    if (scheme === 'light') {
      await invoke('toggle_pin', { id: 'welcome-to-corvane' });
      for (let i = 0; i < 30; i++) await invoke('set_note_body', { id: 'ideas', html: `<div>Ideas</div><div>Idea ${i}</div>` });
    }
    await page.reload();
    await page.waitForSelector('.card');
    await page.focus('.card[data-index="1"]');
    await shot(page, `grid-${scheme}`);
    await page.click('.card[data-id="trip-to-lisbon"]');
    await page.waitForSelector('.editor .page[contenteditable="true"]');
    await shot(page, `editor-${scheme}`);
    await page.keyboard.press('Escape');
    await page.click('nav button:text("Settings")');
    await page.waitForSelector('select[name="grid-size"]');
    await shot(page, `settings-${scheme}`);
    await page.click('nav button:text("Insights")');
    await page.waitForSelector('.chart svg');
    await shot(page, `insights-${scheme}`);
  }
});

// ---- shortcuts, tutorial, updates, start and lock

// Plays the native side's capture events: the CLI has no display to capture on.
const emit = (page, name, payload) => page.evaluate(([n, p]) => window.__cvEmit(n, p), [name, payload]);
const sent = (h, cmd, match = () => true) => h.commands.filter((c) => c.cmd === cmd && match(c.args ?? {})).length;
const row = (action) => `.shortcuts .binding[data-action="${action}"]`;

async function openSettings(page, section) {
  await page.click('nav button:text("Settings")');
  await page.waitForSelector(section);
}

test('shortcut settings: capture a key and a button, conflicts and registration failures shown as sent', async (t) => {
  const { h, page, invoke } = await session(t);
  // A first run offers the tutorial; skipping it counts as seen.
  await page.waitForSelector('.onboarding[data-phase="offer"]');
  await page.click('.onboarding button:text("Skip")');
  await until(async () => (await invoke('get_settings')).tutorialSeen === true, 'the tutorial to count as seen');
  assert.equal(await page.$('.onboarding'), null);
  await openSettings(page, `${row('shortlist')} kbd`);
  assert.equal(await page.textContent(`${row('run_action')} kbd`), 'Alt+A');
  assert.equal(await page.textContent(`${row('shortlist')} kbd`), 'Alt+X');
  assert.equal(await page.textContent(`${row('name_button')} kbd`), 'None');
  assert.match(await page.textContent(row('shortlist')), /Hold: a list of notes opens; pick one or type to find a note or name a new one\./);
  // Every action is listed with its key: the clip key, the tray tap (Alt by default).
  assert.equal(await page.textContent(`${row('clip')} kbd`), 'Alt+C');
  assert.equal(await page.inputValue(`${row('tray_tap')} select`), 'Alt');
  await page.selectOption(`${row('tray_tap')} select`, 'RightCtrl');
  await until(async () => (await invoke('get_config')).trayTap === 'RightCtrl', 'the tray tap key to be stored');
  assert.equal(await page.inputValue(`${row('tray_tap')} select`), 'RightCtrl');

  // Escape in the page cancels the capture and stays on the screen; the
  // hotkeys come back and the actions are enabled again.
  await page.click(`${row('shortlist')} button:text("Change…")`);
  await page.waitForSelector(`${row('shortlist')} .waiting`);
  assert.equal(sent(h, 'begin_key_capture'), 1);
  await page.keyboard.press('Escape');
  await page.waitForSelector(`${row('shortlist')} .outcome:text("Cancelled.")`);
  assert.ok(await page.$('#settings-title'));
  await until(() => sent(h, 'end_key_capture') === 1 && sent(h, 'set_actions_enabled', (a) => a.enabled === true) === 1, 'the capture to end');

  // A shortcut taken by the other row is refused and nothing changes.
  await page.click(`${row('shortlist')} button:text("Change…")`);
  await page.waitForSelector(`${row('shortlist')} .waiting`);
  await emit(page, 'key:captured', { accelerator: 'Option+A' });
  await page.waitForSelector(`${row('shortlist')} .outcome.error`);
  assert.equal(await page.textContent(`${row('shortlist')} .outcome`), 'That shortcut is already bound to Corvane Action — pick a different one.');
  assert.equal(await page.textContent(`${row('shortlist')} kbd`), 'Alt+X');

  // A new one is stored; this display-less CLI cannot grab keys, so the
  // registration failure arrives and is shown as it stands.
  await page.click(`${row('shortlist')} button:text("Change…")`);
  await page.waitForSelector(`${row('shortlist')} .waiting`);
  await emit(page, 'key:captured', { accelerator: 'Cmd+Ctrl+Option+Shift+K' });
  await page.waitForFunction(() => document.querySelector('.shortcuts .binding[data-action="shortlist"] kbd')?.textContent === 'Ctrl+Alt+Shift+Super+K');
  const failure = await page.textContent(`${row('shortlist')} .outcome.error`);
  assert.match(failure, /Shortlist \(Cmd\+Ctrl\+Option\+Shift\+K\).* couldn't be registered — likely already used by another app\. Pick a different shortcut\.$/);
  const config = await invoke('get_config');
  assert.equal(config.keys[1].accelerator, 'Cmd+Ctrl+Option+Shift+K');
  assert.equal(await page.textContent('.shortcuts .hotkey-error'), config.hotkeyError);
  assert.equal(failure, config.hotkeyError);

  // The native Escape: the cancelled payload keeps the shortcut.
  await page.click(`${row('run_action')} button:text("Change…")`);
  await page.waitForSelector(`${row('run_action')} .waiting`);
  await emit(page, 'key:captured', { cancelled: true });
  await page.waitForSelector(`${row('run_action')} .outcome:text("Cancelled; the old shortcut stays.")`);
  // An event nobody asked for changes nothing.
  const bindings = sent(h, 'set_binding');
  await emit(page, 'key:captured', { accelerator: 'Ctrl+Alt+J' });
  await emit(page, 'mouse:captured', { action: 'name_button', button: 'button4' });
  await page.waitForTimeout(150);
  assert.equal(sent(h, 'set_binding'), bindings);
  assert.equal(sent(h, 'set_mouse'), 0);

  // A button: captured, shown by its X number, stored; then removed.
  await page.click(`${row('name_button')} button:text("Choose button…")`);
  await page.waitForSelector(`${row('name_button')} .waiting`);
  assert.equal(sent(h, 'begin_mouse_capture', (a) => a.action === 'name_button'), 1);
  await emit(page, 'mouse:captured', { action: 'name_button', button: 'button3' });
  await page.waitForFunction(() => document.querySelector('.shortcuts .binding[data-action="name_button"] kbd')?.textContent === 'Mouse button 8');
  assert.equal((await invoke('get_config')).mouse[0].accelerator, 'button3');
  await page.click(`${row('name_button')} button:text("Remove")`);
  await page.waitForFunction(() => document.querySelector('.shortcuts .binding[data-action="name_button"] kbd')?.textContent === 'None');
  assert.equal((await invoke('get_config')).mouse[0].accelerator, '—');
  // Cancelling a button capture tells the native side.
  await page.click(`${row('name_button')} button:text("Choose button…")`);
  await page.click(`${row('name_button')} button:text("Cancel")`);
  await until(() => sent(h, 'cancel_mouse_capture') === 1, 'cancel_mouse_capture');

  // Leaving the screen mid-capture gives the hotkeys back.
  const ended = sent(h, 'end_key_capture');
  await page.click(`${row('run_action')} button:text("Change…")`);
  await page.waitForSelector(`${row('run_action')} .waiting`);
  await page.click('nav button:text("Notes")');
  await until(() => sent(h, 'end_key_capture') === ended + 1, 'end_key_capture on leaving');

  await openSettings(page, 'button:text("Keep these shortcuts")');
  await page.click('button:text("Keep these shortcuts")');
  await page.waitForSelector('.shortcuts button:text("Practise the shortcuts")');
  await until(async () => !(await page.$('button:text("Keep these shortcuts")')), 'the button to go');
  assert.equal((await invoke('get_config')).configured, true);
});

test('the permission banner shows only for a missing permission the user can grant, saying what to do', async (t) => {
  const { page } = await session(t);
  await page.waitForSelector('.onboarding[data-phase="offer"]');
  await page.click('.onboarding button:text("Skip")');
  await page.waitForFunction(() => !document.querySelector('.onboarding'));
  // What the poll reports on this desktop when all is well: no Notes app, no banner.
  await emit(page, 'onboard:permissions', '{"accessibility":true,"inputMonitoring":true,"notes":false}');
  await page.waitForTimeout(150);
  assert.equal(await page.$('.onboarding'), null);
  await emit(page, 'onboard:permissions', '{"accessibility":false,"inputMonitoring":false,"notes":false}');
  await page.waitForSelector('.onboarding');
  assert.match(await page.textContent('.onboarding'), /Log in with an X11 \(Xorg\) session/);
  assert.ok(await page.$('.onboarding button:text("Open settings")'));
  // Granted later: the banner goes by itself.
  await emit(page, 'onboard:permissions', '{"accessibility":true,"inputMonitoring":true,"notes":false}');
  await page.waitForFunction(() => !document.querySelector('.onboarding'));
});

test('the tutorial: a tap of Alt, a first clip, a first follow-up, each showing what it caught', async (t) => {
  const { h, page, invoke } = await session(t);
  await page.waitForSelector('.onboarding[data-phase="offer"]');
  await page.click('.onboarding button:text("Start")');
  await page.waitForSelector('.onboarding[data-phase="tray"]');
  assert.match(await page.textContent('.onboarding'), /Step 1 of 3\. Tap Alt on its own/);
  await until(() => sent(h, 'set_onboarding', (a) => a.active === true) === 1 && sent(h, 'set_onboarding_step', (a) => a.step === 'tray') === 1, 'the tutorial to start');
  // A clip before the tray step is not the step asked for.
  await emit(page, 'onboard:clip', { source: 'mouse', button: 'button3' });
  await page.waitForTimeout(100);
  assert.ok(await page.$('.onboarding[data-phase="tray"]'));
  await emit(page, 'onboard:tray', null);
  await page.waitForSelector('.onboarding[data-phase="clip"]');
  assert.match(await page.textContent('.onboarding'), /Step 2 of 3\. Select some text in any app and press Alt\+X/);
  await until(() => sent(h, 'set_onboarding_step', (a) => a.step === 'clip') === 1, 'the clip step');
  assert.equal((await invoke('get_settings')).tutorialSeen, false);
  // A follow-up is not the first clip.
  await emit(page, 'onboard:followup', { source: 'hold' });
  await page.waitForTimeout(100);
  assert.ok(await page.$('.onboarding[data-phase="clip"]'));
  await emit(page, 'onboard:clip', { source: 'mouse', button: 'button3' });
  await page.waitForSelector('.onboarding[data-phase="followup"]');
  assert.match(await page.textContent('.onboarding .caught'), /Caught: you pressed mouse button 3\. Outside the tutorial the selection would go to 'Raw Clips'/);
  assert.match(await page.textContent('.onboarding'), /Step 3 of 3\. Now keep one for later: select some text, hold Alt\+X/);
  await until(() => sent(h, 'set_onboarding_step', (a) => a.step === 'followup') === 1, 'the follow-up step');
  assert.equal((await invoke('get_settings')).tutorialSeen, false);
  await emit(page, 'onboard:followup', { source: 'hold' });
  await page.waitForSelector('.onboarding[data-phase="done"]');
  assert.match(await page.textContent('.onboarding .caught'), /Caught: you held Alt\+X and picked a note\. Outside the tutorial the selection would go to the note you picked/);
  await until(() => sent(h, 'set_onboarding', (a) => a.active === false) === 1, 'the tutorial to end');
  assert.equal((await invoke('get_settings')).tutorialSeen, true);
  assert.equal((await invoke('get_config')).configured, true);
  await page.click('.onboarding button:text("Done")');
  await page.waitForFunction(() => !document.querySelector('.onboarding'));
  // Seen: not offered again; still there to practise from the settings.
  await page.reload();
  await page.waitForSelector('.empty-state');
  await page.waitForTimeout(150);
  assert.equal(await page.$('.onboarding'), null);
  await openSettings(page, '.shortcuts button:text("Practise the shortcuts")');
  await page.click('.shortcuts button:text("Practise the shortcuts")');
  await page.waitForSelector('.onboarding[data-phase="tray"]');
  assert.equal(sent(h, 'set_onboarding', (a) => a.active === true), 2);
  await page.click('.onboarding button:text("Skip")');
  await page.waitForFunction(() => !document.querySelector('.onboarding'));

  // Outside the tutorial a saved clip's event carries nothing: the first one
  // is announced, the next ones leave the page alone.
  await emit(page, 'onboard:clip', null);
  await page.waitForSelector('.onboarding');
  assert.match(await page.textContent('.onboarding'), /Your first clip is saved in 'Raw Clips'/);
  await page.click('.onboarding button:text("Dismiss")');
  await page.waitForFunction(() => !document.querySelector('.onboarding'));
  await emit(page, 'onboard:clip', null);
  await page.waitForTimeout(150);
  assert.equal(await page.$('.onboarding'), null);
  await emit(page, 'onboard:followup', null);
  await page.waitForSelector('.onboarding');
  assert.match(await page.textContent('.onboarding'), /Your first follow-up is saved in 'Followup'/);
});

// A local update feed: two releases, one of them with markup in its notes.
const FEED = `<?xml version="1.0" encoding="utf-8"?>
<rss version="2.0" xmlns:sparkle="http://www.andymatuschak.org/xml-namespaces/sparkle">
<channel><title>Corvane</title><description>channel text</description>
<item><title>Corvane 1.2</title><pubDate>Tue, 02 Jan 2024 10:00:00 +0000</pubDate>
<sparkle:version>120</sparkle:version><sparkle:shortVersionString>1.2</sparkle:shortVersionString>
<description><![CDATA[<p>Faster search.</p><p>Shows &lt;img src=x onerror="window.__ran=1"&gt; as text.</p>]]></description>
<enclosure url="https://example.invalid/c.tar" sparkle:version="120"/></item>
<item><title>Corvane 1.1</title><pubDate>sometime in spring</pubDate><sparkle:version>110</sparkle:version>
<description>First release.</description></item>
</channel></rss>`;

async function feedServer(t) {
  const { createServer } = await import('node:http');
  const server = createServer((req, res) => res.writeHead(200, { 'Content-Type': 'application/rss+xml' }).end(FEED));
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  t.cleanup.push(() => new Promise((r) => server.close(r)));
  return `http://127.0.0.1:${server.address().port}/appcast.xml`;
}

async function homeWithFeed(t, url) {
  const home = await mkdtemp(path.join(tmpdir(), 'corvane-e2e-'));
  t.cleanup.push(() => rm(home, { recursive: true, force: true }));
  await mkdir(path.join(home, '.config/corvane'), { recursive: true, mode: 0o700 });
  await writeFile(path.join(home, '.config/corvane/defaults.json'), JSON.stringify({ 'Corvane.updates.feedURL': url, corvane_tutorial_seen: true }), { mode: 0o600 });
  return home;
}

test('updates: no feed in this build, automatic checks, a check\'s findings, and a feed\'s history as text', async (t) => {
  {
    const { h, page, invoke } = await session(t);
    await openSettings(page, '.updates .history-error');
    assert.equal(await page.textContent('.updates .history-error'), 'No update feed is configured in this build.');
    assert.match(await page.textContent('.updates .version'), /^Corvane \d+\.\d+\.\d+/);
    assert.match(await page.textContent('.updates label.check'), /once a day/);
    assert.equal(await page.isChecked('input[name="auto-updates"]'), true);
    await page.uncheck('input[name="auto-updates"]');
    await until(async () => (await invoke('get_update_status')).automaticChecks === false, 'automatic checks off');
    assert.equal(await page.isChecked('input[name="auto-updates"]'), false);
    // corvane-cli answers the check at once (no feed here), so the
    // "Checking…" state may already be over when it is looked for.
    await page.click('.updates button:text("Check now")');
    await until(() => answers(h, 'check_for_updates') === 1, 'check_for_updates');
    await emit(page, 'update:checked', { userInitiated: true, error: 'No update feed is configured in this build.' });
    await page.waitForSelector('.updates .outcome.error:text("No update feed is configured in this build.")');
    await page.click('.updates button:text("Check now")');
    await until(() => answers(h, 'check_for_updates') === 2, 'second check_for_updates');
    // The headless check fails at once (no feed); the page shows that before
    // the finding below arrives, or it would replace the finding.
    await page.waitForSelector('.updates .outcome.error:text("No update feed is configured in this build.")');
    await emit(page, 'update:available', { userInitiated: true, version: '9.9.9', title: 'Corvane 9.9.9', link: 'https://example.invalid/' });
    await page.waitForSelector('.updates .outcome.new');
    assert.equal(await page.textContent('.updates .outcome.new'), 'Corvane 9.9.9 is available — Corvane 9.9.9.');
  }
  const home = await homeWithFeed(t, await feedServer(t));
  const { page } = await session(t, { home });
  await openSettings(page, '.updates .history li');
  const entries = await page.$$eval('.updates .history li', (lis) =>
    lis.map((li) => ({ head: li.querySelector('.head').textContent, notes: li.querySelector('.notes')?.textContent ?? '' })),
  );
  assert.equal(entries.length, 2);
  assert.equal(entries[0].head, '1.2 Corvane 1.2 2 Jan 2024');
  assert.match(entries[0].notes, /Faster search\.\s*Shows <img src=x onerror="window.__ran=1"> as text\./);
  assert.equal(entries[1].head, '110 Corvane 1.1 sometime in spring');
  assert.equal(await page.$('.updates .history img'), null);
  assert.equal(await page.evaluate(() => window.__ran), undefined);
});

test('start and lock: launch at login writes and removes the entry, failures are shown as sent', async (t) => {
  const { h, page, invoke } = await session(t);
  await openSettings(page, 'input[name="launch-at-login"]');
  const entry = path.join(h.home, '.config/autostart/com.corvane.app.desktop');
  assert.equal(await page.isChecked('input[name="launch-at-login"]'), false);
  await page.check('input[name="launch-at-login"]');
  await until(() => existsSync(entry), 'the autostart entry');
  assert.match(await readFile(entry, 'utf8'), /^\[Desktop Entry\]/m);
  await page.uncheck('input[name="launch-at-login"]');
  await until(() => !existsSync(entry), 'the autostart entry to go');

  // The lock goes on only where a password can be checked; elsewhere the
  // refusal is shown word for word and the switch reads back off.
  // A click, not check(): a refused switch turns itself back off at once.
  await page.click('input[name="tray-lock"]');
  await until(async () => (await invoke('get_account')).biometric === true || (await page.$('.system .failure')) !== null, 'the lock to answer');
  if ((await invoke('get_account')).biometric) {
    assert.equal(await page.isChecked('input[name="tray-lock"]'), true);
    await page.uncheck('input[name="tray-lock"]');
    await until(async () => (await invoke('get_account')).biometric === false, 'the lock to go off');
  } else {
    const refusal = await page.evaluate(() =>
      window.__TAURI__.core.invoke('set_biometric_unlock', { on: true }).then(() => null, (e) => (e instanceof Error ? e.message : String(e))),
    );
    assert.ok(refusal, 'the lock refused the page but not a direct call');
    assert.equal(await page.textContent('.system .failure'), refusal);
    await page.waitForFunction(() => !document.querySelector('input[name="tray-lock"]').checked);
  }

  // An autostart folder that is a file: the write fails with its reason.
  await writeFile(path.join(h.home, '.config/autostart'), 'in the way').catch(async () => {
    await rm(path.join(h.home, '.config/autostart'), { recursive: true, force: true });
    await writeFile(path.join(h.home, '.config/autostart'), 'in the way');
  });
  await page.click('input[name="launch-at-login"]');
  await page.waitForSelector('.system .failure:text-matches("^Could not write login item: ")');
  await page.waitForFunction(() => !document.querySelector('input[name="launch-at-login"]').checked);

  await page.click('button:text("Accessibility settings…")');
  await page.click('button:text("Allow notifications")');
  await page.waitForSelector('.permissions [role="status"]:text("Asked the notification service.")');
  await until(() => answers(h, 'open_accessibility_settings') === 1 && answers(h, 'request_notification_access') === 1, 'the permission commands');
});

test('screenshots of the shortcuts, updates and start settings', async (t) => {
  if (!shots) return 'skipped (no --shots)';
  const home = await homeWithFeed(t, await feedServer(t));
  for (const scheme of ['light', 'dark']) {
    const { page } = await session(t, { home, colorScheme: scheme, viewport: { width: 1100, height: 900 } });
    await openSettings(page, '.updates .history li');
    await page.click(`${row('shortlist')} button:text("Change…")`);
    await page.waitForSelector(`${row('shortlist')} .waiting`);
    await emit(page, 'key:captured', { accelerator: 'Option+A' });
    await page.waitForSelector(`${row('shortlist')} .outcome.error`);
    await page.click(`${row('name_button')} button:text("Choose button…")`);
    await page.$eval('.shortcuts', (e) => e.scrollIntoView({ block: 'start' }));
    await shot(page, `shortcuts-${scheme}`);
    await page.click(`${row('name_button')} button:text("Cancel")`);
    await page.$eval('.permissions', (e) => e.scrollIntoView({ block: 'end' }));
    await shot(page, `updates-${scheme}`);
    await page.click('.shortcuts button:text("Practise the shortcuts")');
    await emit(page, 'onboard:tray', null);
    await page.waitForSelector('.onboarding[data-phase="clip"]');
    await emit(page, 'onboard:clip', { source: 'mouse', button: 'button4' });
    await page.waitForSelector('.onboarding[data-phase="followup"]');
    await page.click('nav button:text("Notes")');
    await page.waitForSelector('.empty-state');
    await shot(page, `tutorial-${scheme}`);
    await page.click('.onboarding button:text("Skip")');
  }
});

test('performance: bundle, first grid with 5,000 notes, search paint, typing in a 1 MB note', async (t) => {
  if (!perf) return 'skipped (no --perf)';
  const assets = await readdir(path.join(dist, 'assets'));
  let js = 0;
  for (const f of assets.filter((f) => f.endsWith('.js'))) js += gzipSync(await readFile(path.join(dist, 'assets', f)), { level: 9 }).length;
  console.log(`  bundle: ${(js / 1024).toFixed(1)} KB of JavaScript gzipped`);
  assert.ok(js <= 150 * 1024);

  const home = await mkdtemp(path.join(tmpdir(), 'corvane-perf-'));
  t.cleanup.push(() => rm(home, { recursive: true, force: true }));
  const notes = path.join(home, 'Corvane/Notes');
  await mkdir(notes, { recursive: true, mode: 0o700 });
  for (let i = 0; i < 5000; i++) await writeFile(path.join(notes, `note-${i}.md`), `Note ${i}\n<div>Body of note ${i} with a few words</div>`, { mode: 0o600 });
  const { page, invoke } = await session(t, { home });
  const firstLoads = [];
  for (let run = 0; run < 5; run++) {
    await page.reload();
    await page.waitForFunction(() => performance.getEntriesByName('corvane:grid-painted').length > 0);
    firstLoads.push(
      await page.evaluate(() => ({
        painted: performance.getEntriesByName('corvane:grid-painted')[0].startTime,
        script: performance.getEntriesByName('corvane:start')[0].startTime,
        answered: performance.getEntriesByName('corvane:notes-answered')[0].startTime,
      })),
    );
  }
  const f = (k) => firstLoads.map((r) => r[k].toFixed(0)).join(' ');
  const median = firstLoads.map((r) => r.painted).sort((a, b) => a - b)[2];
  console.log(`  first grid (5,000 notes), ms after navigation start, 5 loads (the first on a cold native cache): median paint ${median.toFixed(0)}`);
  console.log(`    script running ${f('script')}; list_notes answered ${f('answered')}; grid painted ${f('painted')}`);

  await page.focus('#search');
  const paints = [];
  for (const q of ['note 12', 'note 499', 'body', 'words']) {
    await page.evaluate(() => performance.clearMeasures());
    await page.fill('#search', q);
    await page.waitForFunction(() => performance.getEntriesByName('corvane:results-paint').length > 0);
    paints.push(await page.evaluate(() => performance.getEntriesByName('corvane:results-paint')[0].duration));
  }
  console.log(`  search reply to paint: ${paints.map((v) => v.toFixed(1)).join(' ')} ms`);
  await page.fill('#search', '');

  const line = '<div>' + 'The quick brown fox jumps over the lazy dog. '.repeat(20) + '</div>';
  const big = '<div>Big note</div>' + line.repeat(Math.ceil(1_000_000 / line.length));
  const id = await invoke('create_note', { name: 'Big note', html: big });
  await page.reload();
  await page.waitForSelector(`.card[data-id="${id}"]`);
  await page.click(`.card[data-id="${id}"]`);
  await page.waitForSelector('.editor .page[contenteditable="true"]');
  await page.evaluate(() => {
    const ed = document.querySelector('.editor .page');
    window.__keyPaint = [];
    ed.addEventListener('keydown', () => {
      const t0 = performance.now();
      requestAnimationFrame(() => setTimeout(() => window.__keyPaint.push(performance.now() - t0), 0));
    });
    const r = document.createRange();
    r.selectNodeContents(ed.firstElementChild);
    r.collapse(false);
    getSelection().removeAllRanges();
    getSelection().addRange(r);
  });
  await page.keyboard.type('hello world', { delay: 30 });
  await saved(page);
  const kp = (await page.evaluate(() => window.__keyPaint)).sort((a, b) => a - b);
  console.log(`  key to paint in a 1 MB note: median ${kp[Math.floor(kp.length / 2)].toFixed(1)} ms, max ${kp.at(-1).toFixed(1)} ms (${kp.length} keys)`);
});

test('performance: the All notes list at 40,000 notes, first rows and scrolling', async (t) => {
  if (!perf) return 'skipped (no --perf)';
  const home = await mkdtemp(path.join(tmpdir(), 'corvane-perf40k-'));
  t.cleanup.push(() => rm(home, { recursive: true, force: true }));
  const notes = path.join(home, 'Corvane/Notes');
  await mkdir(notes, { recursive: true, mode: 0o700 });
  const words = ['Meeting', 'notes', 'Café', 'plan', 'weekly', 'Roadmap', 'ideas', 'garden', 'budget', 'trip'];
  for (let i = 0; i < 40000; i++)
    await writeFile(path.join(notes, `n-${i}.md`), `${words[i % 10]} ${words[(i * 7) % 10]} ${i}\nline ${i}\n`, { mode: 0o600 });
  const { page, invoke } = await session(t, { home });
  // The folder is listed in the background; the list waits for every name.
  await until(async () => (await invoke('count_notes')) === 40000, 'all 40,000 notes to be known', 120000);
  const opens = [];
  for (let run = 0; run < 5; run++) {
    await page.keyboard.press('Escape');
    await page.waitForSelector('.grid');
    await page.evaluate(() => performance.clearMeasures());
    await page.keyboard.press('Control+l');
    await page.waitForFunction(() => performance.getEntriesByName('corvane:all-notes-first-rows').length > 0, null, { timeout: 20000 });
    opens.push(await page.evaluate(() => performance.getEntriesByName('corvane:all-notes-first-rows')[0].duration));
  }
  assert.equal(await page.textContent('[data-testid="all-count"]'), '40,000 notes');
  // Scrolling: frames while the list is scrolled from top to bottom.
  const frames = await page.evaluate(async () => {
    const list = document.querySelector('.all-list');
    const gaps = [];
    let last = performance.now();
    const end = list.scrollHeight - list.clientHeight;
    for (let i = 0; i <= 240; i++) {
      list.scrollTop = Math.round((end * i) / 240);
      await new Promise((r) => requestAnimationFrame(r));
      const now = performance.now();
      gaps.push(now - last);
      last = now;
    }
    return gaps.sort((a, b) => a - b);
  });
  const med = opens.slice().sort((a, b) => a - b)[2];
  console.log(`  All notes (40,000): first rows painted ${opens.map((v) => v.toFixed(0)).join(' ')} ms after opening (median ${med.toFixed(0)})`);
  console.log(`    scrolling top to bottom: frame median ${frames[Math.floor(frames.length / 2)].toFixed(1)} ms, 95th ${frames[Math.floor(frames.length * 0.95)].toFixed(1)} ms (${frames.length} frames)`);
  await page.waitForSelector('.all-row[data-index="39999"][data-id]');
});

let failed = 0;
for (const { name, fn } of tests) {
  if (only && !name.includes(only)) continue;
  const t = { cleanup: [] };
  const started = Date.now();
  let note = '';
  try {
    note = (await fn(t)) ?? '';
    for (const c of t.cleanup.reverse()) await c();
    console.log(`ok   ${name} (${Date.now() - started} ms)${note ? ' — ' + note : ''}`);
  } catch (e) {
    failed++;
    console.log(`FAIL ${name}\n     ${String(e?.stack ?? e).split('\n').slice(0, 6).join('\n     ')}`);
    for (const c of t.cleanup.reverse()) await c().catch(() => {});
  }
}
await browser.close();
process.exit(failed ? 1 : 0);
