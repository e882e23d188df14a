// Records of the remote service, as the web application reads them (the service may send more).

export type Rating = 'favorited' | 'disliked' | 'neutral';

export interface LibraryTrack {
  id: number;
  title: string;
  artist: string;
  album: string | null;
  album_artist: string;
  year: number | null;
  duration_sec: number;
  loudness_lufs: number | null;
  state: Rating;
  origin?: string | null;
  disc_no: number | null;
  track_no: number | null;
}

export interface PlaylistSummary {
  id: number;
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

export interface NotificationItem {
  id: string | number;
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

export interface Chapter {
  idx: number;
  title: string | null;
  start_sec: number;
  duration_sec: number;
}

export interface Bookmark {
  id: string | number;
  chapter_idx: number;
  position_sec: number;
  note: string | null;
}

export interface LibraryBook {
  id: string | number;
  title: string;
  authors: string;
  narrators?: string;
  cover_url: string;
  description?: string;
  series_name: string | null;
  series_position: number | string | null;
  progress_chapter: number;
  progress_position: number;
  chapters?: Chapter[];
  bookmarks?: Bookmark[];
}

export interface StationTrack {
  row_id: string | number;
  track_id: number | null;
  title: string;
  artist: string;
  reason: string;
  state: string;
  position: number;
}

export interface Station {
  id: string | number;
  kind: 'song' | 'artist' | 'prompt' | 'dj';
  seed: { artist?: string; title?: string };
  status: string;
  position: number;
  curating: boolean;
  direction: string;
  playlist_id: number | null;
  tracks: StationTrack[];
}
