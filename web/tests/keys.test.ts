import { describe, expect, it } from 'vitest';
import { cardAction, typedText, type KeyLike } from '../src/lib/keys';
import { cutPreview, highlight, shortUrl, shortenUrls } from '../src/lib/preview';

describe('keys on a focused card', () => {
  // Every key a person types in a word goes to the search field; only keys
  // with a modifier (or that type nothing) act on the card.
  const table: [string, KeyLike, string][] = [
    ['a letter', { key: 'h' }, 'type'],
    ['a capital', { key: 'P', shiftKey: true }, 'type'],
    ['a digit', { key: '7' }, 'type'],
    ['a space', { key: ' ' }, 'type'],
    ['an accented letter', { key: 'é' }, 'type'],
    ['a letter of another script', { key: 'ж' }, 'type'],
    ['an emoji', { key: '😀' }, 'type'],
    ['AltGr typing a character', { key: '@', ctrlKey: true, altKey: true }, 'type'],
    ['Backspace', { key: 'Backspace' }, 'search'],
    ['Enter', { key: 'Enter' }, 'open'],
    ['Alt+P', { key: 'p', altKey: true }, 'pin'],
    ['Alt+Shift+P', { key: 'P', altKey: true, shiftKey: true }, 'pin'],
    ['Alt+H', { key: 'h', altKey: true }, 'hide'],
    ['Ctrl+P is not a card key', { key: 'p', ctrlKey: true }, 'none'],
    ['Super+H is not a card key', { key: 'h', metaKey: true }, 'none'],
    ['the menu key', { key: 'ContextMenu' }, 'menu'],
    ['Shift+F10', { key: 'F10', shiftKey: true }, 'menu'],
    ['F10 alone', { key: 'F10' }, 'none'],
    ['an arrow', { key: 'ArrowDown' }, 'move'],
    ['Home', { key: 'Home' }, 'move'],
    ['Alt+arrow', { key: 'ArrowLeft', altKey: true }, 'reorder'],
    ['Ctrl+arrow', { key: 'ArrowLeft', ctrlKey: true }, 'none'],
    ['Escape', { key: 'Escape' }, 'none'],
    ['Tab', { key: 'Tab' }, 'none'],
    ['a dead key', { key: 'Dead' }, 'none'],
    ['while composing', { key: 'a', isComposing: true }, 'none'],
  ];
  it.each(table)('%s', (_name, e, kind) => expect(cardAction(e).kind).toBe(kind));

  it('no typed word ever pins or hides a note', () => {
    for (const word of ['help', 'roadmap', 'PHP', 'Hello world', 'ünïcödé']) {
      for (const key of [...word]) {
        const a = cardAction({ key, shiftKey: key !== key.toLowerCase() });
        expect(a).toEqual({ kind: 'type', text: key });
      }
    }
  });

  it('typedText is what the search field receives', () => {
    expect(typedText({ key: 'x' })).toBe('x');
    expect(typedText({ key: 'x', altKey: true })).toBeNull();
    expect(typedText({ key: 'Enter' })).toBeNull();
  });
});

describe('previews', () => {
  it('keeps whole lines only, at least the first', () => {
    const lines = ['short', 'x'.repeat(90), 'third', 'fourth'];
    expect(cutPreview(lines, 3, 40)).toEqual(['short']);
    expect(cutPreview(lines, 4, 40)).toEqual(['short', 'x'.repeat(90)]);
    expect(cutPreview(lines, 10, 40)).toEqual(lines);
    expect(cutPreview(['y'.repeat(500), 'next'], 3, 40)).toEqual(['y'.repeat(500)]);
    expect(cutPreview(['a', 'b', 'c'], 2, 40)).toEqual(['a', 'b']);
    expect(cutPreview([], 3, 40)).toEqual([]);
  });

  it('shortens long addresses to host and a piece of the path', () => {
    expect(shortUrl('https://a.io/x')).toBe('https://a.io/x');
    expect(shortUrl('https://www.example.com/some/very/long/path?q=1&r=2')).toBe('example.com/some/very/long/path…');
    expect(shortUrl('https://example.com/' + 'p'.repeat(10) + '?' + 'q'.repeat(40))).toMatch(/^example\.com\/p+…$/);
    expect(shortUrl('http://' + 'h'.repeat(60) + '.com/x')).toBe('h'.repeat(31) + '…');
    expect(shortenUrls('see https://docs.example.org/guide/chapter-one/section-two#top and more')).toBe(
      'see docs.example.org/guide/chapter-… and more',
    );
    expect(shortenUrls('no links here')).toBe('no links here');
  });

  it('marks the searched words, case and accents aside', () => {
    const marked = (t: string, q: string) =>
      highlight(t, q)
        .map((p) => (p.hit ? `[${p.text}]` : p.text))
        .join('');
    expect(marked('Meeting notes', 'meet')).toBe('[Meet]ing notes');
    expect(marked('Café au lait, CAFE', 'cafe')).toBe('[Café] au lait, [CAFE]');
    expect(marked('Notes on notes', 'NOTES on')).toBe('[Notes] [on] [notes]');
    expect(marked('nothing', '')).toBe('nothing');
    expect(marked('', 'x')).toBe('');
  });
});

describe('the All notes window', async () => {
  const { windowFor, pagesFor, OVERSCAN } = await import('../src/lib/rows');
  it('keeps only the rows in view and a few around them', () => {
    const w = windowFor(0, 480, 48, 40000);
    expect(w.first).toBe(0);
    expect(w.last).toBe(11 + OVERSCAN);
    const deep = windowFor(48 * 39990, 480, 48, 40000);
    expect(deep.last).toBe(40000);
    expect(deep.first).toBe(39990 - OVERSCAN);
    expect(deep.indexes.length).toBeLessThan(40);
    expect(windowFor(0, 480, 48, 0).indexes).toEqual([]);
    expect(windowFor(0, 480, 48, 3).indexes).toEqual([0, 1, 2]);
  });
  it('asks for the pages the window needs', () => {
    expect(pagesFor(0, 23)).toEqual([0]);
    expect(pagesFor(190, 230)).toEqual([0, 1]);
    expect(pagesFor(39978, 40000)).toEqual([199]);
    expect(pagesFor(5, 5)).toEqual([]);
  });
});

describe('the permission banner', async () => {
  const { missingPermission } = await import('../src/lib/tour');
  it('asks only for a missing permission the user can grant here', () => {
    // What the poll sends on this desktop when all is well: no Notes app, no banner.
    expect(missingPermission('{"accessibility":true,"inputMonitoring":true,"notes":false}')).toBeNull();
    expect(missingPermission({ accessibility: true, inputMonitoring: true, notes: false })).toBeNull();
    expect(missingPermission('{"accessibility":false,"inputMonitoring":false,"notes":false}')).toBe('accessibility');
    expect(missingPermission({ accessibility: true, inputMonitoring: false })).toBe('inputMonitoring');
    expect(missingPermission('not json')).toBeNull();
    expect(missingPermission(null)).toBeNull();
  });
});
