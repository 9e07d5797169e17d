// @vitest-environment happy-dom
import { describe, expect, it } from 'vitest';
import { CHUNK_CLASS, EditWindow, editorMarkup, prepareLarge } from '../src/lib/large_note';

function host(html: string): HTMLElement {
  const el = document.createElement('div');
  el.innerHTML = html;
  return el;
}

const lines = (n: number, f = (i: number) => `Line ${i} of the note`) => Array.from({ length: n }, (_, i) => f(i));
const para = (ls: string[]) => `<div>${ls.join('<br>')}</div>`;
const divs = (ls: string[]) => ls.map((l) => `<div>${l}</div>`).join('');

describe('a long paragraph becomes lines', () => {
  const many = lines(60);
  it.each<[string, string, string]>([
    ['plain lines, one division each', para(many), divs(many)],
    ['a trailing break stays with the last line', para(many) .replace('</div>', '<br></div>'), divs(many.slice(0, -1)) + `<div>${many.at(-1)}<br></div>`],
    [
      'a line a Markdown writer could read as a list, a quote or code stays with the line before',
      para([...many.slice(0, 3), '2. not a list', '&gt; not a quote', '    indented', '- dash', ...many.slice(3)]),
      divs(many.slice(0, 2)) + `<div>${many[2]}<br>2. not a list<br>&gt; not a quote<br>    indented<br>- dash</div>` + divs(many.slice(3)),
    ],
    [
      'an empty line stays a line',
      para([...many.slice(0, 2), '', ...many.slice(2)]),
      divs(many.slice(0, 1)) + `<div>${many[1]}<br><br>${many[2]}</div>` + divs(many.slice(3)),
    ],
    ['markup inside a line moves with it', para([...many.slice(0, 1), '<b>bold</b> start', ...many.slice(1)]), divs([many[0]!, '<b>bold</b> start', ...many.slice(1)])],
    ['a short paragraph is left alone', para(lines(10)), para(lines(10))],
    ['a division with attributes is left alone', para(many).replace('<div>', '<div style="color:#3346d6">'), para(many).replace('<div>', '<div style="color:#3346d6">')],
  ])('%s', (_what, before, after) => {
    const el = host(before);
    prepareLarge(el);
    expect(el.innerHTML).toBe(after);
    // The editor's markup is the paragraph as it came.
    expect(editorMarkup(el)).toBe(before);
  });

  it('an edited line is joined in; a line typed between parts the paragraph', () => {
    const el = host('<div>above</div>' + para(many) + '<div>below</div>');
    prepareLarge(el);
    const line = (i: number) => el.children[i + 1] as HTMLElement;
    line(3).append(' edited');
    const edited = many.map((l, i) => (i === 3 ? `${l} edited` : l));
    expect(editorMarkup(el)).toBe('<div>above</div>' + para(edited) + '<div>below</div>');
    const typed = document.createElement('div');
    typed.textContent = 'typed';
    line(10).after(typed);
    expect(editorMarkup(el)).toBe('<div>above</div>' + para(edited.slice(0, 11)) + '<div>typed</div>' + para(edited.slice(11)) + '<div>below</div>');
  });
});

describe('a large note in chunks', () => {
  const body = divs(lines(2100)) + 'tail text &amp; more<!-- c -->';

  it('is grouped, and its markup is the markup without the chunks', () => {
    const el = host(body);
    const plain = el.innerHTML;
    prepareLarge(el);
    expect(el.children[0]?.classList.contains(CHUNK_CLASS)).toBe(true);
    expect(el.querySelectorAll(`:scope > .${CHUNK_CLASS}`).length).toBe(11);
    expect(editorMarkup(el)).toBe(plain);
    // Nodes left at the top by editing are kept in their place.
    el.insertBefore(document.createTextNode('between & <b>'), el.children[1]!);
    expect(editorMarkup(el)).toBe(plain.replace('<div>Line 200 ', 'between &amp; &lt;b&gt;<div>Line 200 '));
  });

  it('a chunk carried inside a block (a paste) is taken out too', () => {
    const el = host(body);
    prepareLarge(el);
    const inner = document.createElement('div');
    inner.className = CHUNK_CLASS;
    inner.innerHTML = '<div>pasted</div>';
    el.querySelector(':scope > div > div')!.append(inner);
    const html = editorMarkup(el);
    expect(html.startsWith('<div>Line 0 of the note<div>pasted</div></div><div>Line 1 ')).toBe(true);
    expect(html.includes(CHUNK_CLASS)).toBe(false);
  });

  it('a chunk pasted into a small note is taken out too', () => {
    const el = host(`<div>a</div><div class="${CHUNK_CLASS}"><div>pasted</div></div>`);
    expect(editorMarkup(el)).toBe('<div>a</div><div>pasted</div>');
  });

  it('a note of fewer blocks is not chunked', () => {
    const el = host(divs(lines(1900)));
    prepareLarge(el);
    expect(el.querySelector(`.${CHUNK_CLASS}`)).toBeNull();
  });

  it('only the chunks around the selection are editable', () => {
    const el = host(body);
    prepareLarge(el);
    const win = new EditWindow(el);
    const chunks = Array.from(el.children) as HTMLElement[];
    const open = () => chunks.flatMap((c, i) => (c.hasAttribute('contenteditable') ? [] : [i]));
    win.reset();
    expect(open()).toEqual([0, 1]);
    win.around(chunks[3]!.firstChild);
    expect(open()).toEqual([2, 3, 4]);
    // A selection from the chunk at 6 back to the one at 1.
    win.around(chunks[6]!.lastChild, chunks[1]!.firstChild);
    expect(open()).toEqual([0, 1, 2, 3, 4, 5, 6, 7]);
    win.around(chunks[10]!.lastChild);
    expect(open()).toEqual([9, 10]);
    // A jump to the start opens the first chunks beside those open.
    win.openEnd(false);
    expect(open()).toEqual([0, 1, 9, 10]);
    win.openAll();
    expect(open()).toHaveLength(11);
    // A node outside every chunk changes nothing.
    win.around(el);
    expect(open()).toHaveLength(11);
  });
});

describe('the markup is read again only after a change', () => {
  it('answers the same reading until the page, or the name it depends on, changes', async () => {
    const { MarkupMemo } = await import('../src/lib/markup_memo');
    const el = host('<div>one</div>');
    let walks = 0;
    const memo = new MarkupMemo(el, () => (walks++, el.innerHTML));
    expect(memo.read('A')).toBe('<div>one</div>');
    expect(memo.read('A')).toBe('<div>one</div>');
    expect(walks).toBe(1);
    // Read at once after a change, before the observer has heard of it.
    el.firstChild!.firstChild!.textContent = 'two';
    expect(memo.read('A')).toBe('<div>two</div>');
    el.innerHTML = '<div>three</div>';
    expect(memo.read('A')).toBe('<div>three</div>');
    (el.firstChild as HTMLElement).setAttribute('class', 'x');
    expect(memo.read('A')).toBe('<div class="x">three</div>');
    expect(memo.read('B')).toBe('<div class="x">three</div>');
    expect(walks).toBe(5);
    memo.disconnect();
  });
});

describe('the kept markup of a large note', () => {
  // Edits of every kind, at random places, as typing, pasting, undo and the
  // chunk window make them: after each, the kept markup must be exactly what
  // serializing every block anew gives (a stale block would be saved over
  // the user's newer text).
  it('always equals the markup serialized anew', () => {
    let seed = 7;
    const rand = (n: number) => ((seed = (seed * 1103515245 + 12345) % 2147483648), seed % n);
    const el = host(
      divs(lines(1200)) + para(lines(300, (i) => `Para line ${i}`)) + divs(lines(900, (i) => `<b>bold ${i}</b> tail`)),
    );
    prepareLarge(el);
    const win = new EditWindow(el);
    const all = () => Array.from(el.querySelectorAll('*')).filter((n) => !n.classList.contains(CHUNK_CLASS));
    const pick = () => {
      const nodes = all();
      return nodes[rand(nodes.length)]!;
    };
    const edits: Array<() => void> = [
      () => {
        const n = pick();
        const t = n.firstChild;
        if (t && t.nodeType === Node.TEXT_NODE) t.textContent = (t.textContent ?? '') + 'x';
        else n.append('typed');
      },
      () => pick().remove(),
      () => pick().setAttribute('style', `color: #${rand(999)}`),
      () => pick().after(pick()), // a move, possibly into another chunk
      () => {
        const d = document.createElement('div');
        d.innerHTML = 'new <i>line</i>';
        pick().before(d);
      },
      () => {
        const n = pick();
        n.innerHTML = `replaced ${rand(100)}`;
      },
      () => {
        // Taken out, changed while out (as an undo step may), put back.
        const n = pick();
        const at = n.previousSibling ?? n.parentNode;
        n.remove();
        n.append(' changed while out');
        if (at && at !== n && el.contains(at)) (at === n.parentNode ? (at as Element).prepend(n) : (at as ChildNode).after(n));
      },
      () => win.around(pick()),
      () => win.openAll(),
      () => {
        const t = pick().querySelector('b')?.firstChild;
        if (t) (t as Text).appendData('!');
      },
    ];
    expect(editorMarkup(el)).toBe(editorMarkup(el, true));
    for (let i = 0; i < 400; i++) {
      edits[rand(edits.length)]!();
      if (rand(3) === 0) expect(editorMarkup(el), `after edit ${i}`).toBe(editorMarkup(el, true));
    }
    expect(editorMarkup(el)).toBe(editorMarkup(el, true));
    // A large note and 400 edits in happy-dom take seconds on a loaded machine.
  }, 60_000);
});
