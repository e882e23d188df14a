// The modes that take the player element over from the queue (an audiobook). The controller
// hands the element's events, the transport and seeks to the mode entered; the mode builds on
// the controller, which knows it only through this interface.

/**
 * A mode that takes the player element over from the queue (an audiobook). While one is
 * entered, the element's events, the transport and seeks go to it, positions are its own, and
 * there is no now-playing track.
 */
export interface PlaybackMode {
  timeUpdate(): void;
  ended(): void;
  /** The element has paused. */
  paused(): void;
  next(): void;
  previous(): void;
  seek(seconds: number): void;
  /** A music track takes the element back: the mode keeps what it must and ends. */
  leave(): void;
}

let mode: PlaybackMode | null = null;

/** The mode holding the element; null while the queue has it. */
export function activeMode(): PlaybackMode | null {
  return mode;
}

/** The mode the element is handed to from now on. */
export function enterMode(next: PlaybackMode): void {
  mode = next;
}

/** The element goes back to the queue, unless another mode has taken it since. */
export function exitMode(leaving: PlaybackMode): void {
  if (mode === leaving) mode = null;
}

/** The mode entered gives the element back, saving what it must while the element still holds
 *  it. */
export function leaveMode(): void {
  const left = mode;
  mode = null;
  left?.leave();
}

/** For tests: no mode holds the element. */
export function resetModeForTests(): void {
  mode = null;
}
