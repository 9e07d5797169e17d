// Three-way merge of note bodies by block. A block is one top-level element
// of the editor's markup (a line's division, a list, a rule) or a run of
// top-level text. Changes the two sides made to different blocks are both
// kept; when both changed the same block differently the merge gives up and
// the caller keeps both versions whole.

const VOID = new Set(['area', 'br', 'col', 'embed', 'hr', 'img', 'input', 'link', 'meta', 'source', 'track', 'wbr']);

// Linear: one pass, tags counted by depth. Markup that never closes ends the
// last block at the end of the text.
export function splitBlocks(html: string): string[] {
  const blocks: string[] = [];
  const n = html.length;
  let i = 0;
  let start = 0;
  let depth = 0;
  const end = (at: number) => {
    if (at > start) blocks.push(html.slice(start, at));
    start = at;
  };
  while (i < n) {
    const lt = html.indexOf('<', i);
    if (lt < 0) break;
    if (depth === 0 && lt > start) end(lt);
    if (html.startsWith('<!--', lt)) {
      const close = html.indexOf('-->', lt + 4);
      i = close < 0 ? n : close + 3;
      if (depth === 0) end(i);
      continue;
    }
    if (!/[a-zA-Z/]/.test(html[lt + 1] ?? '')) {
      i = lt + 1;
      continue;
    }
    const gt = html.indexOf('>', lt + 1);
    if (gt < 0) break;
    const m = /^<(\/?)([a-zA-Z][a-zA-Z0-9-]*)/.exec(html.slice(lt, Math.min(gt + 1, lt + 64)));
    i = gt + 1;
    if (!m) continue;
    const closing = m[1] === '/';
    const name = (m[2] ?? '').toLowerCase();
    const selfClosing = html[gt - 1] === '/';
    if (closing) {
      depth = Math.max(0, depth - 1);
    } else if (!VOID.has(name) && !selfClosing) {
      depth++;
      continue;
    }
    if (depth === 0) end(i);
  }
  end(n);
  return blocks;
}

// Longest-common-subsequence pairing of a against b: for each index of a, the
// index of b it is paired with, or -1. Equal runs at both ends are paired
// directly; null when the table for the rest would be too big.
function pairing(a: string[], b: string[], limit: number): number[] | null {
  const out = new Array<number>(a.length).fill(-1);
  let head = 0;
  while (head < a.length && head < b.length && a[head] === b[head]) {
    out[head] = head;
    head++;
  }
  let tail = 0;
  while (tail < a.length - head && tail < b.length - head && a[a.length - 1 - tail] === b[b.length - 1 - tail]) {
    out[a.length - 1 - tail] = b.length - 1 - tail;
    tail++;
  }
  const n = a.length - head - tail;
  const m = b.length - head - tail;
  if (n === 0 || m === 0) return out;
  if (n * m > limit) return null;
  const w = m + 1;
  const table = new Uint32Array((n + 1) * w);
  const A = (x: number) => a[head + x];
  const B = (y: number) => b[head + y];
  for (let x = n - 1; x >= 0; x--)
    for (let y = m - 1; y >= 0; y--)
      table[x * w + y] =
        A(x) === B(y) ? table[(x + 1) * w + y + 1]! + 1 : Math.max(table[(x + 1) * w + y]!, table[x * w + y + 1]!);
  let x = 0;
  let y = 0;
  while (x < n && y < m) {
    if (A(x) === B(y)) {
      out[head + x] = head + y;
      x++;
      y++;
    } else if (table[(x + 1) * w + y]! >= table[x * w + y + 1]!) x++;
    else y++;
  }
  return out;
}

function same(a: string[], b: string[]): boolean {
  return a.length === b.length && a.every((v, k) => v === b[k]);
}

function startsWith(whole: string[], part: string[]): boolean {
  return part.length <= whole.length && part.every((v, k) => v === whole[k]);
}

function endsWith(whole: string[], part: string[]): boolean {
  const off = whole.length - part.length;
  return off >= 0 && part.every((v, k) => v === whole[off + k]);
}

// One region where the sides differ from the base. Besides the plain cases,
// a side that only added blocks before or after the region keeps its
// additions around the other side's change (typing in the last line while
// another program appends a line below it).
function mergeChunk(base: string[], ours: string[], theirs: string[]): string[] | null {
  if (same(ours, base)) return theirs;
  if (same(theirs, base)) return ours;
  if (same(ours, theirs)) return ours;
  const around = (added: string[], changed: string[]): string[] | null => {
    if (startsWith(added, base)) return [...changed, ...added.slice(base.length)];
    if (endsWith(added, base)) return [...added.slice(0, added.length - base.length), ...changed];
    return null;
  };
  if (base.length === 0) return [...theirs, ...ours];
  // Block for block (the title line renamed on one side, a line below it
  // edited on the other).
  if (base.length > 1 && ours.length === base.length && theirs.length === base.length) {
    const out: string[] = [];
    for (let k = 0; k < base.length; k++) {
      const one = mergeChunk([base[k]!], [ours[k]!], [theirs[k]!]);
      if (!one) return null;
      out.push(...one);
    }
    return out;
  }
  return around(theirs, ours) ?? around(ours, theirs);
}

// The merged body, or null when the same block changed on both sides.
export function mergeBodies(base: string, ours: string, theirs: string, cellLimit = 4_000_000): string | null {
  if (ours === theirs || theirs === base) return ours;
  if (ours === base) return theirs;
  const b = splitBlocks(base);
  const o = splitBlocks(ours);
  const t = splitBlocks(theirs);
  // The blocks all three share at both ends stay out of the tables.
  let head = 0;
  while (head < b.length && head < o.length && head < t.length && b[head] === o[head] && b[head] === t[head]) head++;
  let tail = 0;
  while (
    tail < b.length - head &&
    tail < o.length - head &&
    tail < t.length - head &&
    b[b.length - 1 - tail] === o[o.length - 1 - tail] &&
    b[b.length - 1 - tail] === t[t.length - 1 - tail]
  )
    tail++;
  const mb = b.slice(head, b.length - tail);
  const mo = o.slice(head, o.length - tail);
  const mt = t.slice(head, t.length - tail);
  const po = pairing(mb, mo, cellLimit);
  const pt = pairing(mb, mt, cellLimit);
  if (!po || !pt) return null;
  const out: string[] = b.slice(0, head);
  let i = 0;
  let x = 0;
  let y = 0;
  for (;;) {
    // The next base block both sides kept, in order.
    let k = i;
    while (k < mb.length && !(po[k]! >= x && pt[k]! >= y)) k++;
    const oEnd = k < mb.length ? po[k]! : mo.length;
    const tEnd = k < mb.length ? pt[k]! : mt.length;
    const chunk = mergeChunk(mb.slice(i, k), mo.slice(x, oEnd), mt.slice(y, tEnd));
    if (!chunk) return null;
    out.push(...chunk);
    if (k >= mb.length) break;
    out.push(mb[k]!);
    i = k + 1;
    x = oEnd + 1;
    y = tEnd + 1;
  }
  out.push(...b.slice(b.length - tail));
  return out.join('');
}

// The name of the copy that keeps the tray's version when both changed the
// same block: "Quotes (conflict 2026-12-13 1630)", local time.
export function conflictName(name: string, at: Date, taken: Iterable<string> = []): string {
  const two = (v: number) => String(v).padStart(2, '0');
  const stamp = `${at.getFullYear()}-${two(at.getMonth() + 1)}-${two(at.getDate())} ${two(at.getHours())}${two(at.getMinutes())}`;
  const base = `${name} (conflict ${stamp})`;
  const used = new Set(taken);
  if (!used.has(base)) return base;
  for (let n = 2; ; n++) if (!used.has(`${base} ${n}`)) return `${base} ${n}`;
}
