// Calls back once an element comes within a screen's reach of the viewport, through one shared
// observer. Long lists hold thousands of pictures; only those near the view sign their URL.
type Callback = () => void;

const waiting = new WeakMap<Element, Callback>();
let observer: IntersectionObserver | null = null;

function shared(): IntersectionObserver | null {
  if (typeof IntersectionObserver === 'undefined') return null;
  observer ??= new IntersectionObserver(
    (entries) => {
      for (const e of entries) {
        if (!e.isIntersecting) continue;
        const cb = waiting.get(e.target);
        waiting.delete(e.target);
        observer?.unobserve(e.target);
        cb?.();
      }
    },
    { rootMargin: '600px 0px' },
  );
  return observer;
}

// Returns a function that stops waiting. Without an observer the callback runs at once.
export function whenNearView(el: Element, cb: Callback): () => void {
  const io = shared();
  if (!io) {
    cb();
    return () => undefined;
  }
  waiting.set(el, cb);
  io.observe(el);
  return () => {
    waiting.delete(el);
    io.unobserve(el);
  };
}
