// What the page still holds is stored on request: the shell asks through
// window.__cvFlush before it hides the tray and before it quits (then it
// waits for the answer, bounded). Keys the user typed just before may still
// be on their way to the page, so the flush first waits until input has been
// quiet for a moment (bounded too), then runs every registered flusher.

export type FlushOutcome = 'saved' | 'nothing to save' | `failed: ${string}`;
export type Flusher = () => Promise<FlushOutcome>;

export interface FlushClock {
  now(): number;
  sleep(ms: number): Promise<void>;
}

const realClock: FlushClock = {
  now: () => performance.now(),
  sleep: (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
};

export class FlushHub {
  private readonly flushers = new Set<Flusher>();
  private lastInput = -Infinity;

  constructor(
    private readonly clock: FlushClock = realClock,
    private readonly quietMs = 60,
    private readonly waitLimitMs = 400,
  ) {}

  register(flusher: Flusher): () => void {
    this.flushers.add(flusher);
    return () => this.flushers.delete(flusher);
  }

  // A key or an edit reached the page.
  input(): void {
    this.lastInput = this.clock.now();
  }

  async flush(): Promise<FlushOutcome> {
    const started = this.clock.now();
    while (this.clock.now() - this.lastInput < this.quietMs && this.clock.now() - started < this.waitLimitMs)
      await this.clock.sleep(Math.max(1, this.quietMs - (this.clock.now() - this.lastInput)));
    const outcomes = await Promise.all([...this.flushers].map((f) => f().catch((e: unknown) => `failed: ${String(e)}` as FlushOutcome)));
    const failed = outcomes.find((o) => o.startsWith('failed'));
    if (failed) return failed;
    return outcomes.includes('saved') ? 'saved' : 'nothing to save';
  }
}

export const flushHub = new FlushHub();

declare global {
  interface Window {
    __cvFlush?: () => Promise<FlushOutcome>;
  }
}

export function installFlushHook(win: Window): void {
  win.__cvFlush = () => flushHub.flush();
  const seen = () => flushHub.input();
  // A modifier alone types nothing (Ctrl of Ctrl+Q must not delay the quit).
  const MODIFIERS = new Set(['Control', 'Shift', 'Alt', 'Meta', 'AltGraph', 'Super', 'Hyper', 'CapsLock']);
  win.addEventListener('keydown', (e) => MODIFIERS.has(e.key) || seen(), true);
  win.addEventListener('beforeinput', seen, true);
  win.addEventListener('input', seen, true);
  win.addEventListener('paste', seen, true);
}
