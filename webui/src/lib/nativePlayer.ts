// The desktop shell's player element. It plays nothing itself: it drives the native player over
// the control server's player routes and turns the polled "/player/status" back into the events
// an audio element fires ("timeupdate", "durationchange", "play", "pause", "ended"), plus
// "gaplessadvance" when the native player has moved on to the preloaded stream by itself.
//
// Every post is fire-and-forget: no headers, the reply is not read, a failure is ignored; the
// next poll shows what the native player really does.
//
// Polls and posts travel separately, so a poll answered after a load can still describe the
// stream before it: the native player may not have taken the load yet, or may have handed over
// to its preloaded stream just before. Like an audio element, which never reports the end of a
// source it has left, the bridge reports an end or a hand-over only for the stream it loaded
// last. The native player reports the duration sent with the stream it plays (the load's, or
// after a hand-over the preload's), so a status with another duration is of a stream left
// behind; a `trackGen` change is a hand-over of the current stream only when it lands on the
// duration of a preload announced for it. Anything else just re-bases the bridge's count.
// The status also names its stream by the native player's count of loads (`loadCount`): a
// status whose count is below the one the latest load will have is of a stream before it, also
// when the two share a duration. A rise of `preloadDrops` (the native player gave up an announced
// preload: its open failed, or the device was switched) fires "preloaddropped".
// Only an error that stopped the track fires "error". "seek: …" and a failed device switch
// ("device: …" while the track is paused or plays on) belong to their command; "device: …" while
// the track should sound means no output plays it: the native player holds it where it stood and
// starts it by itself once an output opens, so Play asks again rather than loading it anew.

export interface NativeStatus {
  playing: boolean;
  position: number;
  duration: number;
  ended: boolean;
  trackGen: number;
  /** Loads the native player has taken; null from a player that does not count them. */
  loadCount: number | null;
  /** Preloads the native player gave up unplayed; null from a player that does not count them. */
  preloadDrops: number | null;
  /** A stream is being opened. */
  loading: boolean;
  error: string | null;
}

const POLL_MS = 300;

const finite = (value: unknown): number => (typeof value === 'number' && Number.isFinite(value) ? value : 0);

function readStatus(reply: unknown): NativeStatus | null {
  if (typeof reply !== 'object' || reply === null || Array.isArray(reply)) return null;
  const r = reply as Record<string, unknown>;
  return {
    playing: r.playing === true,
    position: finite(r.position),
    duration: finite(r.duration),
    ended: r.ended === true,
    trackGen: finite(r.trackGen),
    loadCount: typeof r.loadCount === 'number' ? r.loadCount : null,
    preloadDrops: typeof r.preloadDrops === 'number' ? r.preloadDrops : null,
    loading: r.loading === true,
    error: typeof r.error === 'string' ? r.error : null,
  };
}

interface Stream {
  url: string;
  duration: number;
  gain: number;
}

export class NativePlayerBridge extends EventTarget {
  /** Audio-element hint; stored only. */
  preload = '';
  /** Stream URL of the last load (after a hand-over, of the preload it went to). */
  url = '';
  private loadDuration = 0;
  private loadGain = 0;
  /** Something was loaded: statuses are checked against the current stream from then on. */
  private loaded = false;
  /** Preloads announced since the current stream started. */
  private announced: Stream[] = [];
  /** Number of the latest poll whose reply was taken. */
  private pollsSent = 0;
  private newestReply = 0;
  vol = 1;
  rate = 1;
  st: NativeStatus = {
    playing: false,
    position: 0,
    duration: 0,
    ended: false,
    trackGen: 0,
    loadCount: null,
    preloadDrops: null,
    loading: false,
    error: null,
  };
  /** `loadCount` the stream of the latest load will have; null until a status has told the count. */
  private loadsWanted: number | null = null;
  private loadsSeen: number | null = null;
  private dropsSeen: number | null = null;
  wasPlaying = false;
  wasEnded = false;
  lastDur = 0;
  lastGen = 0;
  /** Raised by every load: a poll sent before a load says nothing about the new stream. */
  private loadSeq = 0;
  /** `trackGen` when the last load was posted (a load never changes it); null before any poll. */
  private loadGen: number | null = null;
  private polled = false;
  private opened = false;
  /** The stream of the last load failed to play ("error" was fired for it). */
  private failed = false;
  /** That failure was the output's: the native player still holds the stream. */
  private failedOnDevice = false;
  /** The stream should sound: set by a load and by Play, cleared by Pause. */
  private wanted = false;
  private readonly base: string;

  /** Starts the status poll at once; it runs for the life of the page. */
  constructor(base: string, poll = true) {
    super();
    this.base = base;
    if (poll) setInterval(() => void this.sync(), POLL_MS);
  }

  get currentTime(): number {
    return this.st.position;
  }
  set currentTime(seconds: number) {
    this.st.position = seconds;
    this.post('/player/cmd', { action: 'seek', value: seconds });
  }
  get duration(): number {
    return this.st.duration;
  }
  /**
   * The stream of the last load is open and takes a seek. A load is fire-and-forget, so the
   * bridge decides from the polls sent after it: the first status that has finished opening
   * (`loading` false), has no error, is not ended, still shows the load's `trackGen` (no
   * hand-over since) and reports the duration sent with the load. The native player clears
   * `ended` and sets that duration the moment it starts a load, so a late status of the stream
   * before (ended, or of another duration) does not count.
   * A failed open never counts; the next load starts over.
   */
  get canSeek(): boolean {
    return this.opened;
  }
  get paused(): boolean {
    return !this.st.playing;
  }
  get volume(): number {
    return this.vol;
  }
  set volume(level: number) {
    this.vol = level;
    this.post('/player/cmd', { action: 'volume', value: level });
  }

  // Playback speed with the pitch kept (book speeds). The player keeps it across loads until it
  // is set again, so the controller sets 1 when music starts.
  get playbackRate(): number {
    return this.rate;
  }
  set playbackRate(rate: number) {
    this.rate = rate;
    this.post('/player/cmd', { action: 'rate', value: rate });
  }

  post(path: string, body: unknown): void {
    try {
      void fetch(this.base + path, { method: 'POST', body: JSON.stringify(body) }).catch(() => {});
    } catch {
      // Ignored like a failed request.
    }
  }

  private fire(name: string): void {
    this.dispatchEvent(new Event(name));
  }

  /**
   * Whether a status describes the current stream. A `trackGen` change is a hand-over of the
   * current stream when it lands on the duration of a preload announced for it: that preload
   * becomes the current stream. Any other change is the stream before the latest load handing
   * over, taken without an event. A status with another duration than the current stream's is
   * of a stream left behind (a load not yet taken, or the stream before it).
   */
  private describesCurrent(status: NativeStatus): boolean {
    if (!this.loaded) return true;
    if (status.trackGen !== this.lastGen) {
      // The latest such preload: each one replaced the one before.
      const to = [...this.announced].reverse().find((p) => p.duration === status.duration);
      if (to) {
        this.url = to.url;
        this.loadDuration = to.duration;
        this.loadGain = to.gain;
        this.announced = [];
        return true;
      }
      this.lastGen = status.trackGen;
      if (this.loadGen !== null) this.loadGen = status.trackGen;
    }
    return status.duration === this.loadDuration;
  }

  /** One status poll and the events derived from it, in a fixed order. */
  async sync(): Promise<void> {
    const seq = this.loadSeq;
    const poll = ++this.pollsSent;
    let status: NativeStatus | null;
    try {
      const res = await fetch(this.base + '/player/status');
      status = readStatus(await res.json());
    } catch {
      return;
    }
    // A reply to a poll sent before the latest load, or overtaken by a later poll's, is old news.
    if (!status || seq !== this.loadSeq || poll < this.newestReply) return;
    this.newestReply = poll;
    this.polled = true;
    this.notePreloadDrops(status);
    // Not of the current stream: only the place is news.
    if (!this.ofLatestLoad(status) || !this.describesCurrent(status)) {
      this.fire('timeupdate');
      return;
    }
    this.take(status);
    this.fireChanges(status, seq);
  }

  /** Fires "preloaddropped" when the native player has given up another announced preload. */
  private notePreloadDrops(status: NativeStatus): void {
    if (status.preloadDrops === null) return;
    const dropped = this.dropsSeen !== null && status.preloadDrops > this.dropsSeen;
    this.dropsSeen = status.preloadDrops;
    if (dropped) this.fire('preloaddropped');
  }

  /** Whether a status is of the latest load's stream (or later) by the native player's count of
   *  loads; a player that does not count them is taken at its word. */
  private ofLatestLoad(status: NativeStatus): boolean {
    if (status.loadCount === null) return true;
    this.loadsSeen = status.loadCount;
    if (this.loadsWanted !== null && status.loadCount < this.loadsWanted) return false;
    this.loadsWanted = status.loadCount;
    return true;
  }

  /** A status of the current stream becomes the bridge's, and tells whether the stream opened. */
  private take(status: NativeStatus): void {
    // A finished stream reports position 0; like an audio element at its end, keep the place
    // reached, so the last play report and a book's last save say how far it got.
    if (status.ended && status.position < this.st.position) status.position = this.st.position;
    this.st = status;
    if (
      !this.opened &&
      this.url !== '' &&
      !status.loading &&
      !status.ended &&
      status.error === null &&
      (this.loadGen === null || status.trackGen === this.loadGen) &&
      status.duration === this.loadDuration
    ) {
      this.opened = true;
    }
  }

  /** The audio-element events for what changed since the last status taken; `seq` is the load
   *  count when the poll was sent. */
  private fireChanges(status: NativeStatus, seq: number): void {
    this.fire('timeupdate');
    if (status.duration !== this.lastDur) {
      this.lastDur = status.duration;
      this.fire('durationchange');
    }
    if (status.playing && !this.wasPlaying) this.fire('play');
    else if (!status.playing && this.wasPlaying) this.fire('pause');
    this.wasPlaying = status.playing;
    if (status.ended && !this.wasEnded) this.fire('ended');
    this.wasEnded = status.ended;
    // A stream that opens or plays has not failed (a status from before a reload may have said so).
    if (status.playing || status.loading) this.failed = false;
    // Like an audio element's "error": the stream could not be played and nothing sounds.
    // A load made by a handler above is a new stream this status does not describe.
    if (
      !this.failed &&
      seq === this.loadSeq &&
      this.url !== '' &&
      status.error !== null &&
      !status.loading &&
      !status.playing &&
      this.stopsTheStream(status.error)
    ) {
      this.failed = true;
      this.failedOnDevice = status.error.startsWith('device: ');
      this.fire('error');
    }
    if (status.trackGen !== this.lastGen) {
      this.lastGen = status.trackGen;
      this.fire('gaplessadvance');
    }
  }

  /** Whether an error in the status means the stream stopped (see the top of the file). */
  private stopsTheStream(error: string): boolean {
    if (error.startsWith('seek: ')) return false;
    if (error.startsWith('device: ')) return this.wanted;
    return true;
  }

  play(): Promise<void> {
    // After the end the stream starts over, as an audio element does when played again; after a
    // failure it is loaded again, unless the native player still holds it for want of an output.
    this.wanted = true;
    if ((this.st.ended || (this.failed && !this.failedOnDevice)) && this.url !== '')
      this.loadTrack(this.url, this.loadDuration, this.loadGain);
    else this.post('/player/cmd', { action: 'play' });
    return Promise.resolve();
  }

  pause(): void {
    this.wanted = false;
    this.post('/player/cmd', { action: 'pause' });
  }

  loadTrack(url: string, duration: number, gain = 0): void {
    this.url = url;
    this.loadDuration = duration;
    this.loadGain = gain;
    this.loadSeq++;
    this.loadGen = this.polled ? this.lastGen : null;
    const counted = this.loadsWanted ?? this.loadsSeen;
    this.loadsWanted = counted === null ? null : counted + 1;
    this.loaded = true;
    this.announced = [];
    this.opened = false;
    this.failed = false;
    this.failedOnDevice = false;
    this.wanted = true;
    // Answer for the new stream before the next poll does.
    this.st = { ...this.st, position: 0, ended: false };
    this.post('/player/load', { url, duration, gain_db: gain });
  }

  preloadNext(url: string, duration: number, gain = 0): void {
    this.announced.push({ url, duration, gain });
    this.post('/player/preload', { url, duration, gain_db: gain });
  }

  /** For tests: no load remembered, as on a freshly loaded page (the poll goes on). */
  forgetLoads(): void {
    this.url = '';
    this.loadDuration = 0;
    this.loadGain = 0;
    this.loaded = false;
    this.announced = [];
    this.loadGen = null;
    this.opened = false;
    this.failed = false;
    this.failedOnDevice = false;
    this.wanted = false;
    this.loadsWanted = this.loadsSeen = this.dropsSeen = null;
  }
}
