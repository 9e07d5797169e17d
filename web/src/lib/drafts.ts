// The draft of the open note: while the user types, the editor's text is
// handed to the native side at most once a second, so a tray that is killed
// loses at most about a second. Reading a large note's text and sending it
// costs more than a key, so a draft is written when typing pauses, and while
// typing goes on no later than a second after the first edit it does not
// hold yet. The draft is cleared once a save has landed with nothing typed
// since. Writes and clears go out one after the other, so a slow write never
// lands after the clear that should have removed it.
import type { Timers } from './saver';
import { realTimers } from './saver';

export interface DraftOptions {
  read(): string;
  write(html: string): Promise<unknown>;
  clear(): Promise<unknown>;
  now?: () => number;
  timers?: Timers;
  intervalMs?: number;
  // How long typing must pause before the draft is written.
  quietMs?: number;
  onFailure?(message: unknown): void;
}

export class DraftKeeper {
  private readonly o: Required<Omit<DraftOptions, 'onFailure'>> & Pick<DraftOptions, 'onFailure'>;
  private timer: unknown = null;
  private lastWrite = -Infinity;
  // The first and the newest edit the draft does not hold yet.
  private firstEdit: number | null = null;
  private lastEdit = -Infinity;
  private chain: Promise<void> = Promise.resolve();
  private written = false;
  private closed = false;

  constructor(o: DraftOptions) {
    this.o = {
      now: () => Date.now(),
      timers: realTimers,
      intervalMs: 1000,
      quietMs: 250,
      ...o,
    };
  }

  edit(): void {
    if (this.closed) return;
    const now = this.o.now();
    this.lastEdit = now;
    this.firstEdit ??= now;
    if (this.timer === null) this.arm(now);
  }

  // The timer is set once per quiet spell, not per key: when it fires early
  // (typing went on), it sets itself again for the time now due.
  private arm(now: number): void {
    const first = this.firstEdit ?? now;
    const due = Math.max(this.lastWrite + this.o.intervalMs, Math.min(this.lastEdit + this.o.quietMs, first + this.o.intervalMs));
    this.timer = this.o.timers.set(() => {
      this.timer = null;
      const at = this.o.now();
      const first = this.firstEdit ?? at;
      if (at - this.lastEdit < this.o.quietMs && at - first < this.o.intervalMs) this.arm(at);
      else void this.writeNow();
    }, Math.max(0, due - now));
  }

  // Writes the editor's text now (quitting with a save that did not land).
  writeNow(): Promise<void> {
    this.cancel();
    if (this.closed) return this.chain;
    this.lastWrite = this.o.now();
    this.firstEdit = null;
    const html = this.o.read();
    // Counted as written from here: a clear asked for meanwhile must follow it.
    this.written = true;
    return this.enqueue(async () => {
      await this.o.write(html);
    });
  }

  // The save landed and nothing was typed since.
  clear(): Promise<void> {
    this.cancel();
    this.firstEdit = null;
    if (!this.written) return this.chain;
    return this.enqueue(async () => {
      await this.o.clear();
      this.written = false;
    });
  }

  pending(): boolean {
    return this.timer !== null;
  }

  close(): void {
    this.cancel();
    this.closed = true;
  }

  private cancel(): void {
    if (this.timer !== null) this.o.timers.clear(this.timer);
    this.timer = null;
  }

  private enqueue(step: () => Promise<void>): Promise<void> {
    this.chain = this.chain.then(step).catch((e: unknown) => this.o.onFailure?.(e));
    return this.chain;
  }
}
