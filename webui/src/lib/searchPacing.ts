// The pace of a search box: a search starts once the typing pauses, and a reply to an older text
// than the newest search is dropped.

/**
 * Numbers the searches of one box: `begin` hands out a check that holds only while no newer
 * search began (and nothing was cancelled since), so a late reply to an older text is dropped.
 */
export class SearchSequence {
  private latest = 0;

  begin(): () => boolean {
    const mine = ++this.latest;
    return () => mine === this.latest;
  }

  /** Makes every reply still out stale. */
  cancel(): void {
    this.latest++;
  }
}

/** Runs `fire` once the input has paused for `ms`; each call restarts the wait. */
export class Debounce {
  private timer: ReturnType<typeof setTimeout> | null = null;

  constructor(
    private readonly ms: number,
    private readonly fire: () => void,
  ) {}

  poke(): void {
    this.stop();
    this.timer = setTimeout(() => {
      this.timer = null;
      this.fire();
    }, this.ms);
  }

  stop(): void {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
  }
}

export const SEARCH_PAUSE_MS = 350;
