import { describe, expect, it } from 'vitest';
import { DraftKeeper } from '../src/lib/drafts';
import { FlushHub, type FlushClock } from '../src/lib/flush';
import { holdsPageLifetimeAddress, PAGE_LIFETIME_TEXT } from '../src/lib/markup';
import { conflictName, mergeBodies, splitBlocks } from '../src/lib/merge';
import { NoteSaver, type SaveState, type Timers } from '../src/lib/saver';
import { CHANGED_ON_DISK, CHANGED_TEXT, classifyFailure } from '../src/lib/sentinels';
import { bodyVersion } from '../src/lib/version';

class FakeTimers implements Timers {
  now = 0;
  private seq = 0;
  private pending = new Map<number, { at: number; fn: () => void }>();
  set(fn: () => void, ms: number) {
    const id = ++this.seq;
    this.pending.set(id, { at: this.now + ms, fn });
    return id;
  }
  clear(handle: unknown) {
    this.pending.delete(handle as number);
  }
  async advance(ms: number) {
    const until = this.now + ms;
    for (;;) {
      const due = [...this.pending.entries()].filter(([, t]) => t.at <= until).sort((a, b) => a[1].at - b[1].at)[0];
      if (!due) break;
      this.pending.delete(due[0]);
      this.now = due[1].at;
      due[1].fn();
      await settle();
    }
    this.now = until;
    await settle();
  }
}

async function settle() {
  for (let i = 0; i < 20; i++) await Promise.resolve();
}

const d = (...lines: string[]) => lines.map((l) => `<div>${l}</div>`).join('');

describe('blocks of a body', () => {
  it.each([
    ['divisions', d('a', 'b'), ['<div>a</div>', '<div>b</div>']],
    ['nested markup stays in its block', '<div>a<b>x</b><div>in</div></div><ul><li>1</li><li>2</li></ul>', ['<div>a<b>x</b><div>in</div></div>', '<ul><li>1</li><li>2</li></ul>']],
    ['void elements at the top are blocks', '<div>a</div><hr><img src="x.png"><div>b</div>', ['<div>a</div>', '<hr>', '<img src="x.png">', '<div>b</div>']],
    ['top-level text is a block', 'plain<div>a</div>tail', ['plain', '<div>a</div>', 'tail']],
    ['a comment is a block', '<!-- c --><div>a</div>', ['<!-- c -->', '<div>a</div>']],
    ['a "<" in text does not open a tag', '<div>1 < 2</div><div>b</div>', ['<div>1 < 2</div>', '<div>b</div>']],
    ['markup that never closes ends at the end', '<div>a<div>b', ['<div>a<div>b']],
    ['a stray closing tag does not go below zero', '</div><div>a</div>', ['</div>', '<div>a</div>']],
  ])('%s', (_what, html, blocks) => {
    expect(splitBlocks(html)).toEqual(blocks);
    expect(splitBlocks(html).join('')).toBe(html);
  });
});

describe('three-way merge by block', () => {
  const T = d('Title');
  it.each<[string, string, string, string, string | null]>([
    ['nothing changed outside', T + d('a', 'b'), T + d('a', 'b!'), T + d('a', 'b'), T + d('a', 'b!')],
    ['only outside changed', T + d('a', 'b'), T + d('a', 'b'), T + d('a', 'b', 'c'), T + d('a', 'b', 'c')],
    ['both made the same change', T + d('a'), T + d('a!'), T + d('a!'), T + d('a!')],
    ['different blocks changed', T + d('a', 'b', 'c'), T + d('a!', 'b', 'c'), T + d('a', 'b', 'c!'), T + d('a!', 'b', 'c!')],
    ['typing in the last line while a line is appended', T + d('a', 'b'), T + d('a', 'b typed'), T + d('a', 'b', 'appended'), T + d('a', 'b typed', 'appended')],
    ['typing in the first line while a line is put on top', T + d('a', 'b'), T + d('a typed', 'b'), T + d('top', 'a', 'b'), T + d('top', 'a typed', 'b')],
    ['both appended different lines', T + d('a'), T + d('a', 'mine'), T + d('a', 'theirs'), T + d('a', 'theirs', 'mine')],
    ['a deleted block and an edit elsewhere', T + d('a', 'b', 'c', 'd'), T + d('a', 'c', 'd'), T + d('a', 'b', 'c', 'd!'), T + d('a', 'c', 'd!')],
    ['adjacent edits of different blocks', T + d('a', 'b'), T + d('a!', 'b'), T + d('a', 'b!'), T + d('a!', 'b!')],
    ['a deletion next to an edit is the same place', T + d('a', 'b', 'c'), T + d('a', 'c'), T + d('a', 'b', 'c!'), null],
    ['the same block changed differently', T + d('a', 'b'), T + d('a', 'b mine'), T + d('a', 'b theirs'), null],
    ['deleted here, changed there', T + d('a', 'b', 'c'), T + d('a', 'c'), T + d('a', 'b!', 'c'), null],
    ['the title changed outside, a line here', T + d('a'), T + d('a!'), d('Renamed') + d('a'), d('Renamed') + d('a!')],
  ])('%s', (_what, base, ours, theirs, merged) => {
    expect(mergeBodies(base, ours, theirs)).toBe(merged);
  });

  it('a large note with changes far apart merges without a full table', () => {
    const lines = Array.from({ length: 20000 }, (_, i) => `line ${i}`);
    const base = T + d(...lines);
    const ours = T + d(...lines.map((l, i) => (i === 10 ? 'mine' : l)));
    const theirs = T + d(...lines, 'appended');
    const merged = mergeBodies(base, ours, theirs, 1000);
    expect(merged).toBe(T + d(...lines.map((l, i) => (i === 10 ? 'mine' : l)), 'appended'));
  });

  it('gives up (keeps both whole) when the changed region is too big to pair', () => {
    const base = d(...Array.from({ length: 100 }, (_, i) => `x${i}`));
    const ours = d(...Array.from({ length: 100 }, (_, i) => `o${i}`));
    const theirs = d(...Array.from({ length: 100 }, (_, i) => `t${i}`));
    expect(mergeBodies(base, ours, theirs, 50)).toBeNull();
  });
});

describe('conflict copy names', () => {
  const at = new Date(2026, 11, 13, 16, 30);
  it('carry the local date and time, and never reuse a name', () => {
    expect(conflictName('Quotes', at)).toBe('Quotes (conflict 2026-12-13 1630)');
    expect(conflictName('Quotes', at, ['Quotes (conflict 2026-12-13 1630)'])).toBe('Quotes (conflict 2026-12-13 1630) 2');
  });
});

describe('page-lifetime addresses', () => {
  it.each([
    ['<img src="blob:app://local/1b2c">', true],
    ["<img class='note-img' src='blob:https://x/1'>", true],
    ['<img src=blob:app://local/1>', true],
    ['<img data-full-src="filesystem:app://local/x">', true],
    ['<img src="data:image/png;base64,AAAA">', false],
    ['<img src="app://local/__vault/attachments/a.png">', false],
    ['<div>src="blob:x" typed as text</div>', false],
    ['<div>see blob: storage</div>', false],
  ])('%s', (html, held) => {
    expect(holdsPageLifetimeAddress(html)).toBe(held);
  });
});

interface Run {
  saver: NoteSaver;
  timers: FakeTimers;
  text: string;
  sent: string[];
  answers: (() => Promise<unknown>)[];
  states: SaveState[];
}

function saverRun(): Run {
  const timers = new FakeTimers();
  const r = { timers, text: 'a', sent: [], answers: [], states: [] } as unknown as Run;
  r.saver = new NoteSaver({
    read: () => r.text,
    save: (html) => {
      r.sent.push(html);
      const next = r.answers.shift();
      return next ? next() : Promise.resolve({});
    },
    onState: (s) => r.states.push(s),
    refuse: (html) => (holdsPageLifetimeAddress(html) ? PAGE_LIFETIME_TEXT : null),
    timers,
  });
  r.saver.baseline('a');
  return r;
}

describe('truthful save state', () => {
  it('"saved" only once the native side answered, and never after a failure', async () => {
    const r = saverRun();
    let answer!: (v: unknown) => void;
    r.answers.push(() => new Promise((resolve) => (answer = resolve)));
    r.text = 'b';
    r.saver.edit();
    await r.timers.advance(600);
    expect(r.saver.current.status).toBe('saving');
    answer({});
    await settle();
    expect(r.saver.current.status).toBe('saved');
    r.answers.push(() => Promise.reject('cannot write note: Input/output error'));
    r.text = 'c';
    r.saver.edit();
    expect((await r.saver.flush()).status).toBe('error');
    expect(r.states.filter((s) => s.status === 'saved')).toHaveLength(1);
  });

  it('a failure stays on screen while the user types on, until a save succeeds', async () => {
    const r = saverRun();
    const busy = () => Promise.reject('the store is busy, try again');
    r.answers.push(busy, busy);
    r.text = 'b';
    r.saver.edit();
    await r.timers.advance(600);
    expect(r.saver.current.failure?.text).toBe('the store is busy, try again');
    r.text = 'bc';
    r.saver.edit();
    expect(r.saver.current).toMatchObject({ status: 'error', failure: { text: 'the store is busy, try again' } });
    await r.timers.advance(600);
    // The second attempt failed too: still shown, with the newest text kept.
    expect(r.sent).toEqual(['b', 'bc']);
    expect(r.saver.current.failure).not.toBeNull();
    await r.timers.advance(5000);
    expect(r.saver.current).toMatchObject({ status: 'saved', failure: null });
    expect(r.sent.at(-1)).toBe('bc');
  });

  it('a body holding a blob: image is never sent; removing the image lets the save through', async () => {
    const r = saverRun();
    r.text = 'x<img src="blob:app://local/9f">';
    r.saver.edit();
    await r.timers.advance(600);
    expect(r.sent).toEqual([]);
    expect(r.saver.current).toMatchObject({ status: 'error', failure: { kind: 'unsafe', text: PAGE_LIFETIME_TEXT } });
    expect((await r.saver.flush()).status).toBe('error');
    expect(r.sent).toEqual([]);
    r.text = 'x';
    r.saver.edit();
    await r.timers.advance(600);
    expect(r.sent).toEqual(['x']);
    expect(r.saver.current).toMatchObject({ status: 'saved', failure: null });
  });

  it('the changed-on-disk refusal is recognised and never shows its token', () => {
    expect(classifyFailure(CHANGED_ON_DISK)).toEqual({ kind: 'changed', text: CHANGED_TEXT });
  });
});

describe('drafts', () => {
  function keeper() {
    const timers = new FakeTimers();
    const log: string[] = [];
    const k = { text: 'v0', log, timers } as { text: string; log: string[]; timers: FakeTimers; keeper: DraftKeeper; release?: () => void };
    k.keeper = new DraftKeeper({
      read: () => k.text,
      write: (html) => {
        log.push(`write ${html}`);
        return new Promise<void>((resolve) => (k.release ? resolve() : (k.release = resolve)));
      },
      clear: async () => {
        log.push('clear');
      },
      now: () => timers.now,
      timers,
    });
    return k;
  }

  // Keys typed at the given times (ms), one every 100 ms within a burst.
  async function typeAt(bursts: [number, number][]) {
    const k = keeper();
    k.release = () => {};
    for (const [from, to] of bursts) {
      await k.timers.advance(from - k.timers.now);
      for (let t = from; t <= to; t += 100) {
        await k.timers.advance(t - k.timers.now);
        k.text = `v${t}`;
        k.keeper.edit();
      }
    }
    await k.timers.advance(3000);
    return k.log;
  }

  it.each<[string, [number, number][], string[]]>([
    ['typing on: at most a second after the first edit not yet kept', [[0, 2400]], ['write v900', 'write v1900', 'write v2400']],
    ['bursts: written in the pause, not between keys', [[0, 300], [2000, 2300]], ['write v300', 'write v2300']],
    ['bursts close together: still at most once a second', [[0, 300], [700, 900]], ['write v300', 'write v900']],
  ])('%s', async (_what, bursts, writes) => {
    expect(await typeAt(bursts)).toEqual(writes);
  });

  it('a clear asked while a write is on its way goes after it', async () => {
    const k = keeper();
    k.keeper.edit();
    await k.timers.advance(300);
    expect(k.log).toEqual(['write v0']);
    const cleared = k.keeper.clear();
    await settle();
    expect(k.log).toEqual(['write v0']);
    k.release?.();
    await cleared;
    expect(k.log).toEqual(['write v0', 'clear']);
  });

  it('after a clear (the save holds everything), the next edit waits for a pause again', async () => {
    const k = keeper();
    k.release = () => {};
    k.keeper.edit();
    await k.timers.advance(300);
    k.keeper.edit(); // within the second after the first write: due later
    await k.timers.advance(100);
    await k.keeper.clear();
    await k.timers.advance(5000);
    k.text = 'later';
    k.keeper.edit();
    await k.timers.advance(100);
    expect(k.log).toEqual(['write v0', 'clear']);
    await k.timers.advance(200);
    expect(k.log).toEqual(['write v0', 'clear', 'write later']);
  });

  it('nothing written, nothing to clear; writeNow skips the wait', async () => {
    const k = keeper();
    k.release = () => {};
    await k.keeper.clear();
    expect(k.log).toEqual([]);
    k.text = 'quitting';
    await k.keeper.writeNow();
    expect(k.log).toEqual(['write quitting']);
  });
});

describe('flush on request', () => {
  function clock(): FlushClock & { t: number; slept: number[] } {
    const c = {
      t: 1000,
      slept: [] as number[],
      now: () => c.t,
      sleep: async (ms: number) => {
        c.slept.push(ms);
        c.t += ms;
      },
    };
    return c;
  }

  it('waits for input to settle (bounded), then reports what the flushers did', async () => {
    const c = clock();
    const hub = new FlushHub(c, 60, 400);
    const order: string[] = [];
    hub.register(async () => {
      order.push('editor');
      return 'saved';
    });
    hub.register(async () => 'nothing to save');
    hub.input();
    c.t += 10;
    expect(await hub.flush()).toBe('saved');
    expect(c.slept.reduce((a, b) => a + b, 0)).toBe(50);
    expect(order).toEqual(['editor']);
  });

  it('a stream of input delays the flush at most the limit', async () => {
    const c = clock();
    const hub = new FlushHub(
      { now: c.now, sleep: async (ms) => { c.t += ms; hub.input(); } },
      60,
      400,
    );
    hub.input();
    const started = c.t;
    expect(await hub.flush()).toBe('nothing to save');
    expect(c.t - started).toBeGreaterThanOrEqual(400);
    expect(c.t - started).toBeLessThan(500);
  });

  it('a failure wins over a save', async () => {
    const hub = new FlushHub(clock());
    hub.register(async () => 'saved');
    hub.register(async () => {
      throw new Error('boom');
    });
    expect(await hub.flush()).toMatch(/^failed: .*boom/);
  });
});

describe('body versions', () => {
  it('are the SHA-256 of the text as UTF-8, as the native side names them', async () => {
    expect(await bodyVersion('')).toBe('e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855');
    expect(await bodyVersion('caf\uFFFD')).toBe(await bodyVersion('caf\uFFFD'));
    expect(await bodyVersion('é')).not.toBe(await bodyVersion('e'));
  });
});
