// The All notes list's arithmetic: which rows exist in the page for a scroll
// position, and which pages of rows they need.

export interface NoteRow {
  id: string;
  name: string;
  line: string;
  age: number;
  pinned: boolean;
}

export const PAGE_SIZE = 200;
// Rows kept beyond each edge of the view, so a fast scroll shows no gap.
export const OVERSCAN = 12;

export interface RowWindow {
  first: number;
  last: number; // exclusive
  indexes: number[];
}

export function windowFor(scrollTop: number, viewHeight: number, rowHeight: number, total: number): RowWindow {
  if (total <= 0 || rowHeight <= 0) return { first: 0, last: 0, indexes: [] };
  const top = Math.max(0, Math.floor(scrollTop / rowHeight) - OVERSCAN);
  const visible = Math.ceil(Math.max(0, viewHeight) / rowHeight) + 1;
  const first = Math.min(top, total - 1);
  const last = Math.min(total, Math.floor(scrollTop / rowHeight) + visible + OVERSCAN);
  const indexes: number[] = [];
  for (let i = first; i < last; i++) indexes.push(i);
  return { first, last, indexes };
}

export function pagesFor(first: number, last: number, size = PAGE_SIZE): number[] {
  if (last <= first) return [];
  const out: number[] = [];
  for (let p = Math.floor(first / size); p <= Math.floor((last - 1) / size); p++) out.push(p);
  return out;
}
