// What a card or a row shows of a note's text: whole lines only (a card never
// ends in the middle of a line), long addresses shortened to their host and a
// hint of the path, and the searched words marked.

// Lines that fit a card of `maxLines` visual lines when a line holds about
// `perLine` characters. A long line takes several visual lines; the line that
// would not fit entirely is left out, except a first line, which is always
// kept (the card's fade then ends it).
export function cutPreview(lines: string[], maxLines: number, perLine: number): string[] {
  const out: string[] = [];
  let used = 0;
  const width = Math.max(1, Math.floor(perLine));
  for (const line of lines) {
    const need = Math.max(1, Math.ceil([...line].length / width));
    if (used + need > maxLines && out.length > 0) break;
    out.push(line);
    used += need;
    if (used >= maxLines) break;
  }
  return out;
}

const URL_RE = /\bhttps?:\/\/[^\s<>"']+/gi;

// "https://example.com/some/very/long/path?x=1" → "example.com/some/…".
export function shortUrl(url: string, max = 32): string {
  if (url.length <= max) return url;
  const m = /^https?:\/\/(?:www\.)?([^/?#]+)(.*)$/i.exec(url);
  if (!m) return url.slice(0, max - 1) + '…';
  const host = m[1]!;
  // The query and fragment are the least telling part: they go first.
  const full = m[2] ?? '';
  const path = full.replace(/[?#].*$/, '');
  const dropped = path.length < full.length;
  if (host.length >= max - 2) return host.slice(0, max - 1) + '…';
  if (path === '' || path === '/') return dropped ? host + '/…' : host;
  const room = max - host.length - 1;
  return host + (path.length <= room ? path + (dropped ? '…' : '') : path.slice(0, Math.max(1, room)) + '…');
}

export function shortenUrls(text: string, max = 32): string {
  return text.replace(URL_RE, (u) => shortUrl(u, max));
}

// Case- and accent-insensitive form used to find the searched words.
function foldChar(c: string): string {
  return c.normalize('NFD').replace(/\p{Mn}/gu, '').toLowerCase();
}

export interface Piece {
  text: string;
  hit: boolean;
}

// Splits a text into pieces, marking every occurrence of a query word (case
// and accents aside). Words are the query's pieces between spaces.
export function highlight(text: string, query: string): Piece[] {
  const words = query
    .split(/\s+/)
    .map((w) => [...w].map(foldChar).join(''))
    .filter((w) => w !== '');
  if (words.length === 0 || text === '') return [{ text, hit: false }];
  // Folded copy with a map from each folded unit back to its source position.
  const chars = [...text];
  let folded = '';
  const srcIndex: number[] = [];
  chars.forEach((c, i) => {
    const f = foldChar(c);
    for (let k = 0; k < f.length; k++) srcIndex.push(i);
    folded += f;
  });
  const marked = new Array<boolean>(chars.length).fill(false);
  for (const w of words) {
    let at = folded.indexOf(w);
    while (at >= 0) {
      for (let k = at; k < at + w.length; k++) marked[srcIndex[k]!] = true;
      at = folded.indexOf(w, at + w.length);
    }
  }
  const pieces: Piece[] = [];
  chars.forEach((c, i) => {
    const last = pieces[pieces.length - 1];
    if (last && last.hit === marked[i]) last.text += c;
    else pieces.push({ text: c, hit: marked[i]! });
  });
  return pieces;
}
