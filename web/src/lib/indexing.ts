// What the native side says about its search index ("notes:indexing"): while
// the index is not complete a search may lack notes, and the page says so.
export interface IndexStatus {
  complete: boolean;
  indexed: number;
  total: number;
}

// The event's payload, or null when it is not one (an older native side).
export function parseIndexStatus(payload: unknown): IndexStatus | null {
  if (typeof payload !== 'object' || payload === null) return null;
  const p = payload as Record<string, unknown>;
  if (typeof p.complete !== 'boolean') return null;
  const count = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) && v >= 0 ? Math.floor(v) : 0);
  return { complete: p.complete, indexed: count(p.indexed), total: count(p.total) };
}

// The line shown under the search field, or null while nothing is missing.
export function indexingText(status: IndexStatus | null): string | null {
  if (!status || status.complete) return null;
  const n = (v: number) => v.toLocaleString('en-US');
  const total = Math.max(status.total, status.indexed);
  return `still indexing — ${n(status.indexed)} of ${n(total)} ${total === 1 ? 'note' : 'notes'}`;
}
