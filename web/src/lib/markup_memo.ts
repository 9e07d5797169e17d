// The editor's markup, read again only when the page changed since the last
// read. A pause in typing asks for it twice (the save and the draft kept
// aside), and for a large note each reading walks a megabyte of nodes.
export class MarkupMemo {
  private readonly observer: MutationObserver;
  private cached: { key: string; html: string } | null = null;

  constructor(
    host: Node,
    private readonly compute: () => string,
  ) {
    this.observer = new MutationObserver(() => (this.cached = null));
    this.observer.observe(host, { subtree: true, childList: true, characterData: true, attributes: true });
  }

  // `key` names what else the markup depends on (the note's name).
  read(key: string): string {
    // Changes not yet delivered to the observer count too: a read right after
    // the page was filled must see the new text.
    if (this.observer.takeRecords().length > 0) this.cached = null;
    if (this.cached && this.cached.key === key) return this.cached.html;
    const html = this.compute();
    this.cached = { key, html };
    return html;
  }

  disconnect(): void {
    this.observer.disconnect();
    this.cached = null;
  }
}
