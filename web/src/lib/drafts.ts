// The draft of the open note: while the user types, the editor's text is
// handed to the native side at most once a second (the first edit after a
// quiet second goes out almost at once), so a tray that is killed loses at
// most about a second. The draft is cleared once a save has landed with
// nothing typed since. Writes and clears go out one after the other, so a
// slow write never lands after the clear that should have removed it.
import type { Timers } from './saver';
import { realTimers } from './saver';

export interface DraftOptions {
  read(): string;
  write(html: string): Promise<unknown>;
  clear(): Promise<unknown>;
  now?: () => number;
  timers?: Timers;
  intervalMs?: number;
  // The first write after a quiet interval waits this long, so the key that
  // caused it is painted before the editor is read.
  leadMs?: number;
  onFailure?(message: unknown): void;
}

export class DraftKeeper {
  private readonly o: Required<Omit<DraftOptions, 'onFailure'>> & Pick<DraftOptions, 'onFailure'>;
  private timer: unknown = null;
  private lastWrite = -Infinity;
  private chain: Promise<void> = Promise.resolve();
  private written = false;
  private closed = false;

  constructor(o: DraftOptions) {
    this.o = {
      now: () => Date.now(),
      timers: realTimers,
      intervalMs: 1000,
      leadMs: 50,
      ...o,
    };
  }

  edit(): void {
    if (this.closed || this.timer !== null) return;
    const wait = Math.max(this.o.leadMs, this.lastWrite + this.o.intervalMs - this.o.now());
    this.timer = this.o.timers.set(() => {
      this.timer = null;
      void this.writeNow();
    }, wait);
  }

  // Writes the editor's text now (quitting with a save that did not land).
  writeNow(): Promise<void> {
    this.cancel();
    if (this.closed) return this.chain;
    this.lastWrite = this.o.now();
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
