// The playing row's sound bars: three bars that bounce between 4 and 12 px over 1 s, started 0,
// 0.2 and 0.45 s apart. A timer moves them in whole-pixel steps: a CSS animation would have the
// engine work and redraw the page at every display frame, for a picture that changes about twenty
// times a second. Each bar is a fixed 12 px box whose painted fill follows the height, so a step
// neither lays the list out again (as a height would) nor gives the bar a layer of its own (as a
// transform does, which has the software-painted view redraw the whole scrolling panel around it).
// The step sets the fill's place and size themselves rather than a custom property they read:
// the desktop shell's web engine keeps some memory for every new value of a custom property, a
// little even for a registered one that is not inherited, and the bars step twenty times a second.
// A bar is touched only when its drawn height changes, and the timer runs only while the bars
// are in view in a visible page: scrolled away or with the window hidden they cost nothing.

const DELAYS_S = [0, 0.2, 0.45];
const LOW_PX = 4;
const HIGH_PX = 12;
const STEP_MS = 50;
const BOX_PX = 12;

/** The height in whole pixels of a bar `t` seconds into its bounce: eased up, then eased down. */
export function barHeight(t: number): number {
  if (t < 0) return LOW_PX;
  const phase = t % 1;
  const half = phase < 0.5 ? phase * 2 : (1 - phase) * 2;
  const eased = half * half * (3 - 2 * half);
  return Math.round(LOW_PX + (HIGH_PX - LOW_PX) * eased);
}

/** Svelte action on the bars' box: its children are the bars. */
export function soundBars(node: HTMLElement): { destroy(): void } {
  const bars = Array.from(node.children) as HTMLElement[];
  const shown: number[] = [];
  const start = performance.now();
  let timer: ReturnType<typeof setInterval> | undefined;
  let inView = true;
  const draw = () => {
    const s = (performance.now() - start) / 1000;
    bars.forEach((bar, i) => {
      const h = barHeight(s - (DELAYS_S[i] ?? 0));
      if (shown[i] === h) return;
      shown[i] = h;
      // The fill's top row sits h px above the foot of the 12 px box; the fill below it is h − 1 px.
      bar.style.setProperty('background-position', `0 ${BOX_PX - h}px, bottom`);
      bar.style.setProperty('background-size', `100% 1px, 100% ${h - 1}px`);
    });
  };
  // The bounce keeps its clock while stopped, so the bars come back where they would have been.
  const follow = () => {
    const run = inView && document.visibilityState !== 'hidden';
    if (run && timer === undefined) {
      draw();
      timer = setInterval(draw, STEP_MS);
    } else if (!run && timer !== undefined) {
      clearInterval(timer);
      timer = undefined;
    }
  };
  const observer =
    typeof IntersectionObserver === 'undefined'
      ? undefined
      : new IntersectionObserver((entries) => {
          inView = entries[entries.length - 1].isIntersecting;
          follow();
        });
  observer?.observe(node);
  document.addEventListener('visibilitychange', follow);
  draw();
  follow();
  return {
    destroy() {
      observer?.disconnect();
      document.removeEventListener('visibilitychange', follow);
      inView = false;
      follow();
    },
  };
}
