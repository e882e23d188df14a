// The generated music library: what devhub holds at first start, and how its files are made.
//
// `plan_library` is pure: the same seed gives the same tracks, books and catalogue every time.
// Asked for a larger library, it adds generated rows (metadata only) whose streams and artwork
// are those of the first tracks' files, so a heavy user's collection costs no encoding.
// `generate_library` makes the audio and artwork with the ffmpeg command line into a folder,
// several encoders at once; a stamp file written last marks a finished folder, so a later start
// (or another devhub process sharing the folder) reuses it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kelvo::devhub {

struct AudioFormat {
  std::string key;           // "mp3", "aac_m4a", ...
  std::string extension;     // ".mp3"
  std::string content_type;  // "audio/mpeg"
  std::vector<std::string> codec_args;
  int sample_rate = 44100;
};
const std::vector<AudioFormat>& audio_formats();
const AudioFormat* find_format(const std::string& key);

struct TrackPlan {
  int id = 0;
  std::string title, artist, album, album_artist;
  bool album_null = false;  // a single sent with `album` null rather than empty
  std::optional<int> year, disc_no, track_no;
  double duration_sec = 0;
  std::optional<double> loudness_lufs;
  std::string origin;    // empty for an ordinary library track
  std::string mood;      // what prompts and steering match against
  double frequency = 0;  // Hz of the sine that is the track's sound, unique in the library
  std::string format;    // key of its AudioFormat
  std::string file;      // audio file name in the library folder
  std::string art;       // artwork file name in the library folder
  std::string lyrics_synced, lyrics_plain;
  bool in_library = true;     // false: only in the catalogue, until fetched
  bool in_pool = false;       // catalogue only: can be had at once
  bool shared_files = false;  // a generated row: `file`, `art` and `frequency` are another track's
  long long deezer_id = 0, album_deezer_id = 0, artist_deezer_id = 0;
};

struct ChapterPlan {
  std::optional<std::string> title;
  double start_sec = 0;  // offset in the book's single stream; 0 when each chapter is a stream
  double duration_sec = 0;
  double frequency = 0;
  std::string file;  // the chapter's own stream; empty in a one-file book
};

struct BookPlan {
  std::string asin, title, authors, narrators, description;
  std::string series_name, series_asin, series_position;
  bool owned = false;  // in the book library at first start
  bool one_file = false;
  std::string file;   // the single stream of a one-file book
  std::string cover;  // cover file name
  std::vector<ChapterPlan> chapters;
};

struct ArtistPlan {
  long long deezer_id = 0;
  std::string name;
  std::string picture;  // file name, may be empty
};

struct AlbumPlan {
  long long deezer_id = 0;
  std::string album, artist;
  std::string cover;  // file name
};

struct LibraryPlan {
  unsigned seed = 0;
  std::vector<TrackPlan> tracks;  // library tracks first (ids 1..), then catalogue-only ones
  std::vector<BookPlan> books;
  std::vector<ArtistPlan> artists;
  std::vector<AlbumPlan> albums;
};

// `library_tracks` 0 gives the default library; a larger number fills the library up to that many
// tracks with generated rows, after the catalogue's ids. Throws std::invalid_argument when it is
// below the default library's size.
LibraryPlan plan_library(unsigned seed, int library_tracks = 0);

// Makes the plan's files in `folder` unless a finished folder for the same plan is there.
// False with `error` set when an encoder fails.
bool generate_library(const LibraryPlan& plan, const std::filesystem::path& folder, std::string& error);

}  // namespace kelvo::devhub
