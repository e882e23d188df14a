// Records of the Kelvo music service as the web application reads them. The service may send
// more fields; only these are relied on.

export type Rating = 'favorited' | 'disliked' | 'neutral';

export interface LibraryTrack {
  id: number;
  title: string;
  artist: string;
  album: string | null;
  /** Groups the artist and album views; always present. */
  album_artist: string;
  year: number | null;
  duration_sec: number;
  loudness_lufs: number | null;
  state: Rating;
  /** Set when the track serves another purpose and is not browsable. */
  origin?: string | null;
  disc_no: number | null;
  track_no: number | null;
}

export interface PlaylistSummary {
  id: number;
  /** "Discovery Weekly" names the service's weekly discovery playlist. */
  name: string;
  track_count: number;
}

export interface PlaylistEntry {
  track_id: number;
  position: number;
}

export interface DiscoveryPick {
  track_id: number;
  reason: string;
  listened: boolean;
}

export interface DiscoveryPicks {
  picks: DiscoveryPick[];
}

export interface RecentPlay {
  track_id: number;
  is_counted_play: boolean;
}

export type PlayEventType = 'start' | 'skip' | 'complete';

export interface PlayEvent {
  track_id: number;
  event_type: PlayEventType;
  played_sec: number;
  track_duration: number;
  context_type: 'desktop';
  played_at: string;
  client_event_id: string;
}

export type StationKind = 'song' | 'artist' | 'prompt' | 'dj';

export interface StationSeed {
  artist?: string;
  title?: string;
  prompt?: string;
}

export interface StationTrack {
  row_id: number | string;
  track_id: number | null;
  title: string;
  artist: string;
  reason: string;
  /** "ready" when playable, "played", "failed", or a state before ready. */
  state: string;
  position: number;
}

export interface Station {
  id: number | string;
  kind: StationKind;
  seed: StationSeed;
  /** "active" while the station runs. */
  status: string;
  position: number;
  curating: boolean;
  direction: string;
  playlist_id: number | null;
  tracks: StationTrack[];
}

/** "have": in the library; "in_pool": available at once; anything else: can be fetched. */
export type CatalogState = string;

export interface CatalogTrack {
  deezer_id: number | string;
  title: string;
  artist: string;
  album: string;
  cover_url: string;
  state: CatalogState;
}

export interface CatalogAlbum {
  deezer_id: number | string;
  album: string;
  artist: string;
  cover_url: string;
  state: CatalogState;
}

export interface CatalogArtist {
  deezer_id: number | string;
  name: string;
  picture_url: string;
  album_count: number;
}

export interface CatalogSearchResult {
  top: CatalogTrack | null;
  tracks: CatalogTrack[];
  albums: CatalogAlbum[];
  artists: CatalogArtist[];
}

export type CatalogGetRequest =
  | {
      kind: 'track';
      deezer_id: number | string;
      artist: string;
      title: string;
      album: string;
      cover_url: string;
    }
  | {
      kind: 'album';
      deezer_id: number | string;
      artist: string;
      album: string;
      cover_url: string;
    };

export interface RequestSong {
  name: string;
  done: boolean;
}

export type CatalogRequestState = 'queued' | 'downloading' | 'importing' | 'review' | 'failed' | 'cancelled' | 'done';

export interface CatalogRequest {
  id: number | string;
  kind: 'track' | 'album';
  title: string;
  album: string;
  artist: string;
  cover_url: string;
  state: CatalogRequestState;
  progress: number;
  /** Requests ahead of this one, or empty. */
  queue_position: number | '' | null;
  detail: string;
  songs: RequestSong[];
}

export interface FollowedArtist {
  deezer_id: number | string;
  name: string;
  picture_url: string;
}

export interface NotificationItem {
  id: number | string;
  kind: string;
  title: string;
  body: string;
  created_at: string;
  read: boolean;
}

export interface NotificationList {
  items: NotificationItem[];
  unread: number;
}

export interface LyricsReply {
  found: boolean;
  synced: string;
  plain: string;
}

export interface ListeningTotals {
  total_seconds: number;
  counted_plays: number;
  distinct_tracks: number;
  distinct_artists: number;
}

export interface TopArtist {
  name: string;
  plays: number;
  seconds: number;
}

export interface TopTrack {
  track_id: number;
  name: string;
  plays: number;
}

export type StatsPeriod = '4w' | '6m' | '1y' | 'all';

export interface OnThisDayEntry {
  year: number;
  title?: string;
  name?: string;
  artist?: string;
  plays?: number | '';
}

export interface YearInReview {
  year: number;
  total_seconds: number;
  counted_plays: number;
  skip_rate: number;
  top_artists: { name: string }[];
}

export interface BookSummary {
  asin: string;
  title: string;
  authors: string;
  narrators: string;
  cover_url: string;
  series_name: string;
  series_position: number | string;
  owned: boolean;
}

export interface BookDetail extends BookSummary {
  description: string;
  series_asin: string;
}

export interface BookSeries {
  series_name: string;
  entries: BookSummary[];
  next_unowned_asin: string;
}

export interface BookGetRequest {
  asin: string;
  title: string;
  author?: string | null;
}

export interface Chapter {
  idx: number;
  title: string | null;
  start_sec: number;
  duration_sec: number;
}

export interface Bookmark {
  id: number | string;
  chapter_idx: number;
  position_sec: number;
  note: string | null;
}

export interface LibraryBook {
  id: number | string;
  title: string;
  authors: string;
  /** Not needed in the list reply. */
  narrators?: string;
  cover_url: string;
  /** Not needed in the list reply. */
  description?: string;
  series_name: string | null;
  series_position: number | string | null;
  progress_chapter: number;
  progress_position: number;
  /** Only in the detail reply. */
  chapters?: Chapter[];
  /** Only in the detail reply. */
  bookmarks?: Bookmark[];
}

export interface GeneratePlaylistRequest {
  prompt: string;
  name: string;
  count?: number | null;
  minutes?: number | null;
  allow_new: boolean;
}

export type EnrollmentTicket = { ok: true; requestId: string; secret: string; code: string } | { ok: false };

export interface EnrollmentStatus {
  /** "approved", "denied", "expired", a pending state, or the locally made "error". */
  state: string;
  token?: string;
}

export type ServerEvent = { type?: string; [field: string]: unknown };

export interface Preferences {
  accent?: string;
  [field: string]: unknown;
}
