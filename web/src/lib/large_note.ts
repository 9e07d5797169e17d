// Large notes in the editor. WebKitGTK's work for each typed key grows with
// the number of editable nodes in the editing host, whatever the script does
// (measured in a bare WebKitGTK window under Xvfb, keys typed by xdotool: a
// 15,000-line page took 60–90 ms a key, the same lines held in blocks marked
// not editable beside a few editable ones 15–20 ms, a small page about 9).
// So a large note is edited in chunks: its
// top-level blocks are grouped in wrapper divisions, and only the chunks
// around the selection are editable; the others are marked not editable and
// are opened before the caret, a click, an undo or a jump can reach them.
// The wrappers never reach a saved body.
import { escapeHtml } from './markup';

export const CHUNK_CLASS = 'cv-chunk';
// Top-level nodes a chunk holds, and how many make a note large (below that
// the whole page stays editable: a key costs little there).
const CHUNK_NODES = 200;
const LARGE_FROM = 2000;
// A paragraph with this many line breaks is split into lines.
const SPLIT_FROM = 50;

// A line may start a division of its own only when a store writes it the same
// either way: plain words, not what a Markdown writer could read as a list,
// a heading, a quote, code or a rule. Any other line stays with the one
// before it, joined by its break as before.
const PLAIN_START = /^[\p{L}\p{N}]/u;
const LIST_START = /^\d+[.)]/;

function startsPlain(line: Node[]): boolean {
  const text = line.map((n) => n.textContent ?? '').join('');
  return PLAIN_START.test(text) && !LIST_START.test(text);
}

// The paragraph each division made by splitting came from: consecutive ones
// of the same paragraph are joined again in the editor's markup.
const paragraphOf = new WeakMap<Element, object>();
// Editors whose markup needs the walk in editorMarkup.
const prepared = new WeakSet<HTMLElement>();

// The markup of each block of a large note, as last serialized: a save walks
// only the blocks changed since (serializing a megabyte of blocks costs
// WebKit 10-25 ms, taken from the keys typed meanwhile). A block is a child of
// the editor or of one of its chunks; any change inside it forgets its entry.
class BlockMarkup {
  private readonly cache = new WeakMap<Node, string>();
  private readonly observer: MutationObserver;

  constructor(private readonly host: HTMLElement) {
    this.observer = new MutationObserver((records) => this.forget(records));
    this.observer.observe(host, { subtree: true, childList: true, characterData: true, attributes: true });
  }

  // The block holding `node`, or null for the editor and its chunks.
  private blockOf(node: Node | null): Node | null {
    let n = node;
    while (n && n.parentNode) {
      const p = n.parentNode;
      if (p === this.host) return isChunk(n) ? null : n;
      if (isChunk(p) && p.parentNode === this.host) return n;
      n = p;
    }
    return null; // no longer in the editor
  }

  private forget(records: MutationRecord[]): void {
    for (const r of records) {
      const block = this.blockOf(r.target);
      if (block) this.cache.delete(block);
      // A node taken out may come back elsewhere: read it again then.
      for (const n of Array.from(r.removedNodes)) this.cache.delete(n);
    }
  }

  // Call settle() first.
  serialize(n: Node): string {
    let html = this.cache.get(n);
    if (html === undefined) {
      html = serializeNode(n);
      this.cache.set(n, html);
    }
    return html;
  }

  // Before a walk: what changed since the last one is forgotten.
  settle(): void {
    const pending = this.observer.takeRecords();
    if (pending.length > 0) this.forget(pending);
  }
}
const blockMarkup = new WeakMap<HTMLElement, BlockMarkup>();

// A Markdown paragraph of many lines (lines without blank lines between them
// read as one) comes as one division with line breaks, which would be a
// single block of thousands of nodes. In the editor a long paragraph is shown
// a division per line, as typed lines are; its markup joins them back, so a
// store sees the paragraph it gave (and keeps it as it was when untouched).
export function splitLongLines(root: ParentNode): void {
  for (const el of Array.from(root.children)) {
    if (el.tagName !== 'DIV' || el.attributes.length > 0) continue;
    let breaks = 0;
    for (let n = el.firstChild; n; n = n.nextSibling) if (n.nodeName === 'BR') breaks++;
    if (breaks < SPLIT_FROM) continue;
    const doc = el.ownerDocument;
    const lines: Node[][] = [[]];
    for (const n of Array.from(el.childNodes)) {
      const line = lines[lines.length - 1]!;
      if (n.nodeName === 'BR') lines.push([]);
      line.push(n);
    }
    const out = doc.createDocumentFragment();
    const paragraph = {};
    let div: HTMLElement | null = null;
    for (const line of lines) {
      if (line.length === 0) continue; // after a last break: nothing more to show
      // The break that ended the line before becomes the edge between two
      // divisions, unless that leaves a division ending in a break (an empty
      // line, which would no longer show).
      const edge = div?.lastChild;
      const split =
        edge instanceof Element && edge.nodeName === 'BR' && edge.attributes.length === 0 && edge.previousSibling && edge.previousSibling.nodeName !== 'BR';
      if (div === null || (split && startsPlain(line))) {
        if (div !== null) edge?.remove();
        div = doc.createElement('div');
        paragraphOf.set(div, paragraph);
        out.append(div);
      }
      div.append(...line);
    }
    el.replaceWith(out);
  }
}

// Puts a long paragraph into lines and a large note into chunks, in an
// editor just filled with markup (nothing is laid out yet).
export function prepareLarge(host: HTMLElement): void {
  splitLongLines(host);
  chunkUp(host);
  prepared.add(host);
  if (!blockMarkup.has(host)) blockMarkup.set(host, new BlockMarkup(host));
}

function isChunk(n: Node | null): n is HTMLElement {
  return n instanceof Element && n.tagName === 'DIV' && n.classList.contains(CHUNK_CLASS);
}

// Groups the top-level nodes of a large note into chunks, all of them closed
// (the window opens those near the selection). Answers whether it did.
export function chunkUp(root: ParentNode & Node): boolean {
  const nodes = Array.from(root.childNodes);
  if (nodes.length < LARGE_FROM) return false;
  const doc = root.ownerDocument ?? document;
  const out = doc.createDocumentFragment();
  for (let i = 0; i < nodes.length; i += CHUNK_NODES) {
    const chunk = doc.createElement('div');
    chunk.className = CHUNK_CLASS;
    chunk.setAttribute('contenteditable', 'false');
    chunk.append(...nodes.slice(i, i + CHUNK_NODES));
    out.append(chunk);
  }
  root.appendChild(out);
  return true;
}

function serializeNode(n: Node): string {
  if (n instanceof Element) return n.outerHTML;
  if (n.nodeType === Node.TEXT_NODE) return escapeHtml(n.textContent ?? '').replace(/\u00a0/g, '&nbsp;');
  if (n.nodeType === Node.COMMENT_NODE) return `<!--${n.textContent ?? ''}-->`;
  return '';
}

// The markup of the editor as the note's markup: its innerHTML without the
// chunk wrappers, and with the lines of a split paragraph joined again (those
// still next to each other; a line typed between them parts them). A wrapper
// that editing or a paste carried deeper into the page is taken out of a copy
// first.
// `fresh` serializes every block anew (a check on the kept markup).
export function editorMarkup(host: HTMLElement, fresh = false): string {
  if (host.querySelector(`:scope * .${CHUNK_CLASS}`)) {
    const copy = host.cloneNode(true) as HTMLElement;
    for (const c of Array.from(copy.querySelectorAll(`.${CHUNK_CLASS}`)).reverse()) if (isChunk(c)) c.replaceWith(...Array.from(c.childNodes));
    return copy.innerHTML;
  }
  if (!prepared.has(host) && !host.querySelector(`:scope > .${CHUNK_CLASS}`)) return host.innerHTML;
  const blocks = fresh ? undefined : blockMarkup.get(host);
  blocks?.settle();
  const markupOf = (n: Node) => (blocks ? blocks.serialize(n) : serializeNode(n));
  let html = '';
  let run: Element[] = [];
  let runOf: object | undefined;
  const endRun = () => {
    // A line's markup is "<div>" + its content + "</div>": it has no attributes.
    if (run.length === 1) html += markupOf(run[0]!);
    else if (run.length > 1) html += `<div>${run.map((d) => markupOf(d).slice(5, -6)).join('<br>')}</div>`;
    run = [];
    runOf = undefined;
  };
  const add = (n: Node) => {
    const of = n instanceof Element && n.tagName === 'DIV' && n.attributes.length === 0 ? paragraphOf.get(n) : undefined;
    if (of === undefined || of !== runOf) endRun();
    if (of === undefined) {
      html += markupOf(n);
      return;
    }
    run.push(n as Element);
    runOf = of;
  };
  for (let n = host.firstChild; n; n = n.nextSibling) {
    if (isChunk(n)) for (let c = n.firstChild; c; c = c.nextSibling) add(c);
    else add(n);
  }
  endRun();
  return html;
}

// Keeps the chunks around the selection editable. Cheap per key: the chunk of
// a node is found by walking up to the editor.
export class EditWindow {
  private open = new Set<HTMLElement>();

  constructor(private readonly host: HTMLElement) {}

  private chunkOf(node: Node | null): HTMLElement | null {
    let n = node;
    while (n && n.parentNode !== this.host) n = n.parentNode;
    return isChunk(n) ? n : null;
  }

  private setOpen(want: Set<HTMLElement>): void {
    for (const c of this.open) if (!want.has(c)) c.setAttribute('contenteditable', 'false');
    for (const c of want) if (!this.open.has(c)) c.removeAttribute('contenteditable');
    this.open = want;
  }

  // Opens the chunks from the one holding `from` to the one holding `to`,
  // and one more on each side (the caret moves a line or a page at a time).
  around(from: Node | null, to: Node | null = from): void {
    const a = this.chunkOf(from);
    const b = this.chunkOf(to) ?? a;
    if (!a || !b) return;
    const want = new Set<HTMLElement>();
    const forward = a === b || (a.compareDocumentPosition(b) & Node.DOCUMENT_POSITION_FOLLOWING) !== 0;
    const [first, last] = forward ? [a, b] : [b, a];
    const before = first.previousElementSibling;
    if (isChunk(before)) want.add(before);
    for (let c: Element | null = first; c; c = c.nextElementSibling) {
      if (isChunk(c)) want.add(c);
      if (c === last) break;
    }
    const after = last.nextElementSibling;
    if (isChunk(after)) want.add(after);
    this.setOpen(want);
  }

  // The first or the last chunks too, for a jump to the start or the end.
  openEnd(atEnd: boolean): void {
    const chunks = Array.from(this.host.children).filter(isChunk);
    const ends = atEnd ? chunks.slice(-2) : chunks.slice(0, 2);
    this.setOpen(new Set([...this.open, ...ends]));
  }

  // Everything editable, for what may reach anywhere (an undo or a redo,
  // select all, a selection stretched to an end); the next selection change
  // narrows again.
  openAll(): void {
    const all = new Set<HTMLElement>();
    for (const c of Array.from(this.host.children)) if (isChunk(c)) all.add(c);
    this.setOpen(all);
  }

  // The editor was filled anew: the chunks at its start are open.
  reset(): void {
    this.open = new Set();
    this.around(this.host.firstChild);
  }
}

const JUMP_KEYS = new Set(['Home', 'End', 'a', 'A', 'z', 'Z', 'y', 'Y']);

// Wires a window to the editor: the selection, the keys that jump, undo and
// redo, a press of the pointer and a drag. Answers the unwiring.
export function followSelection(host: HTMLElement, win: EditWindow): () => void {
  const doc = host.ownerDocument;
  // A caret between two chunks is at the editor itself: the node after it.
  const at = (node: Node | null, offset: number) => (node === host ? (host.childNodes[offset] ?? host.lastChild) : node);
  const onSelection = () => {
    const sel = doc.getSelection();
    if (!sel || sel.rangeCount === 0 || !host.contains(sel.focusNode)) return;
    win.around(at(sel.anchorNode, sel.anchorOffset), at(sel.focusNode, sel.focusOffset));
  };
  const onKey = (e: KeyboardEvent) => {
    if (!(e.ctrlKey || e.metaKey) || !JUMP_KEYS.has(e.key)) return;
    if ((e.key === 'Home' || e.key === 'End') && !e.shiftKey) win.openEnd(e.key === 'End');
    else win.openAll();
  };
  const onBeforeInput = (e: InputEvent) => {
    if (e.inputType === 'historyUndo' || e.inputType === 'historyRedo') win.openAll();
  };
  const onPointer = (e: Event) => {
    if (e.target instanceof Node) win.around(e.target);
  };
  doc.addEventListener('selectionchange', onSelection);
  host.addEventListener('keydown', onKey, true);
  host.addEventListener('beforeinput', onBeforeInput, true);
  host.addEventListener('mousedown', onPointer, true);
  host.addEventListener('dragover', onPointer, true);
  return () => {
    doc.removeEventListener('selectionchange', onSelection);
    host.removeEventListener('keydown', onKey, true);
    host.removeEventListener('beforeinput', onBeforeInput, true);
    host.removeEventListener('mousedown', onPointer, true);
    host.removeEventListener('dragover', onPointer, true);
  };
}
