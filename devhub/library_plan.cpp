// The library's plan: the formats, the default library's albums, tracks, lyrics and books, and
// the generated rows of a larger library.
#include <algorithm>
#include <cstdio>
#include <random>
#include <set>
#include <stdexcept>

#include "devhub/library.hpp"

namespace kelvo::devhub {

// Builds the table once, on the first call, and returns the same vector from then on. Each row
// gives a key, a file extension, a media type, encoder arguments and a sample rate. Default tracks
// take rows by id in table order, so reordering or inserting a row changes every default track's
// encoding. The first sixteen tracks together cover all sixteen rows.
const std::vector<AudioFormat>& audio_formats() {
  static const std::vector<AudioFormat> formats = {
      {"mp3", ".mp3", "audio/mpeg", {"-c:a", "libmp3lame", "-b:a", "128k"}, 44100},
      {"aac_m4a", ".m4a", "audio/mp4", {"-c:a", "aac", "-b:a", "128k"}, 44100},  // index at the end
      {"flac", ".flac", "audio/flac", {"-c:a", "flac"}, 44100},
      {"vorbis_ogg", ".ogg", "audio/ogg", {"-c:a", "libvorbis", "-q:a", "3"}, 44100},
      {"wav", ".wav", "audio/wav", {"-c:a", "pcm_s16le"}, 44100},
      {"alac_m4a", ".m4a", "audio/mp4", {"-c:a", "alac", "-movflags", "+faststart"}, 44100},
      {"opus_webm", ".webm", "audio/webm", {"-c:a", "libopus", "-b:a", "96k"}, 48000},
      {"aiff", ".aiff", "audio/aiff", {"-c:a", "pcm_s16be"}, 44100},
      {"caf", ".caf", "audio/x-caf", {"-c:a", "pcm_s16be"}, 44100},
      {"adpcm_ms_wav", ".wav", "audio/wav", {"-c:a", "adpcm_ms"}, 44100},
      {"adpcm_ima_wav", ".wav", "audio/wav", {"-c:a", "adpcm_ima_wav"}, 44100},
      {"aac_adts", ".aac", "audio/aac", {"-c:a", "aac", "-b:a", "128k"}, 44100},
      {"vorbis_webm", ".webm", "audio/webm", {"-c:a", "libvorbis", "-q:a", "3"}, 48000},
      {"flac_mka", ".mka", "audio/x-matroska", {"-c:a", "flac"}, 48000},
      {"mp2", ".mp2", "audio/mpeg", {"-c:a", "mp2", "-b:a", "192k"}, 44100},
      {"aac_faststart_m4a", ".m4a", "audio/mp4", {"-c:a", "aac", "-b:a", "128k", "-movflags", "+faststart"}, 44100},
  };
  return formats;
}

// Searches by key, because extensions repeat (three rows end in .wav) while keys do not. The
// pointer points into the static table and stays valid for the program's life; an unknown key
// gives nullptr.
const AudioFormat* find_format(const std::string& key) {
  for (const auto& f : audio_formats())
    if (f.key == key) return &f;
  return nullptr;
}

namespace {

// One release in the default table. An empty album name marks loose singles, which get no album
// row and no track or disc number.
struct AlbumSpec {
  std::string artist;  // album artist
  std::string album;
  std::optional<int> year;
  // One entry per disc, so {4, 4} is two discs of four tracks.
  std::vector<int> disc_sizes;  // tracks per disc
  std::string mood;
  bool in_library = true;
  bool in_pool = false;
  std::string origin;
  // Track n of the album, counted across all its discs, gets entry n modulo the list size, and
  // each such artist gets its own artist row.
  std::vector<std::string> track_artists;  // a compilation's artists, taken in turn
};

// The trailing defaults give a library album outside the pool, with no origin and one artist for
// all its tracks.
AlbumSpec release(std::string artist, std::string album, std::optional<int> year, std::vector<int> discs,
                  std::string mood, bool in_library = true, bool in_pool = false, std::string origin = "",
                  std::vector<std::string> track_artists = {}) {
  AlbumSpec a;
  a.artist = std::move(artist);
  a.album = std::move(album);
  a.year = year;
  a.disc_sizes = std::move(discs);
  a.mood = std::move(mood);
  a.in_library = in_library;
  a.in_pool = in_pool;
  a.origin = std::move(origin);
  a.track_artists = std::move(track_artists);
  return a;
}

// Fills only the catalogue fields; the caller sets ownership, files, cover and chapters.
BookPlan book(std::string asin, std::string title, std::string authors, std::string narrators, std::string description,
              std::string series_name, std::string series_asin, std::string series_position) {
  BookPlan b;
  b.asin = std::move(asin);
  b.title = std::move(title);
  b.authors = std::move(authors);
  b.narrators = std::move(narrators);
  b.description = std::move(description);
  b.series_name = std::move(series_name);
  b.series_asin = std::move(series_asin);
  b.series_position = std::move(series_position);
  return b;
}

// The default library's titles and synced lyrics draw from these two lists. A title is one word of
// each, so DefaultLibrary::title has at most 24 × 22 = 528 distinct titles to choose from.
const std::vector<std::string> kWordsA = {"Amber",    "Quiet",    "Hollow",   "Silver",  "Distant", "Paper",
                                          "Velvet",   "Northern", "Electric", "Slow",    "Golden",  "Broken",
                                          "Patient",  "Winter",   "Open",     "Crystal", "Second",  "Lonely",
                                          "Borrowed", "Tidal",    "Hidden",   "Early",   "Bright",  "Faded"};
const std::vector<std::string> kWordsB = {"Signal", "Engine",   "Harbour", "Lanterns", "Orbit",     "Static",
                                          "Rivers", "Meridian", "Window",  "Echo",     "Satellite", "Morning",
                                          "Fields", "Carousel", "Weather", "Compass",  "Letters",   "Circuit",
                                          "Garden", "Daylight", "Motion",  "Currents"};

// Writes whole minutes and then the seconds left, with two decimals: 75.3 gives minute 1 and
// 15.30, so "[01:15.30]".
std::string lrc_time(double t) {
  char text[32];
  int minutes = static_cast<int>(t) / 60;
  std::snprintf(text, sizeof text, "[%02d:%05.2f]", minutes, t - minutes * 60);
  return text;
}

// Generated rows of a large library. Words carry accents and odd casing so that the library
// search has folding to do; the mix of shapes (albums of about ten, two-disc sets, EPs,
// compilations, singles, albums without a year) follows a real collection's.
const std::vector<std::string> kGivenNames = {
    "Zoë",    "Élodie",  "Mårten", "Renée",  "Jörg",  "Inès",   "Łukasz", "Søren",  "Nuño",   "Chloé",   "Björn",
    "Ana",    "Kenji",   "Amara",  "Dmitri", "Léa",   "Matías", "Oona",   "Priya",  "Tomás",  "Aurélie", "Ciarán",
    "Hélène", "Jonas",   "Kaito",  "Linnéa", "Mateo", "Noémie", "Otto",   "Paloma", "Rafael", "Saoirse", "Thiago",
    "Ulla",   "Valérie", "Wren",   "Ximena", "Yusuf", "Zsófia", "Ines",   "Joël",   "Maëlle"};
const std::vector<std::string> kFamilyNames = {
    "Åberg",     "Moreau",    "Łęcki",    "Okafor",   "Ferreira",  "Nakamura", "Lindqvist", "Dubois",   "García",
    "Novák",     "O'Hara",    "Petrović", "Quintana", "Renaud",    "Sørensen", "Takahashi", "Ulrich",   "Varga",
    "Whitlock",  "Yılmaz",    "Zeller",   "Almeida",  "Brennan",   "Castaño",  "Delacroix", "Eriksson", "Fontaine",
    "Gallagher", "Håkansson", "Iglesias", "Jansen",   "Kowalczyk", "Laurent",  "Márquez",   "Nørgaard", "Oyelaran"};
// Holds both default lists plus accented and multi-word entries such as "Déjà Vu", so generated
// names and titles mix plain and foldable forms.
const std::vector<std::string> kWords = {
    "Amber",       "Quiet",    "Hollow",    "Silver",   "Distant",  "Paper",     "Velvet",  "Northern",  "Electric",
    "Slow",        "Golden",   "Broken",    "Patient",  "Winter",   "Open",      "Crystal", "Second",    "Lonely",
    "Borrowed",    "Tidal",    "Hidden",    "Early",    "Bright",   "Faded",     "Signal",  "Engine",    "Harbour",
    "Lanterns",    "Orbit",    "Static",    "Rivers",   "Meridian", "Window",    "Echo",    "Satellite", "Morning",
    "Fields",      "Carousel", "Weather",   "Compass",  "Letters",  "Circuit",   "Garden",  "Daylight",  "Motion",
    "Currents",    "Café",     "Rêve",      "Señorita", "Über",     "Naïve",     "Façade",  "Ångström",  "Crème",
    "Öster",       "Piñata",   "Déjà Vu",   "Noël",     "Fiancée",  "Jalapeño",  "Soirée",  "Müde",      "Corazón",
    "Bénédiction", "Łąka",     "Mañana",    "Été",      "Fjärran",  "São",       "Küste",   "Neon",      "Glass",
    "Midnight",    "Ember",    "Saltwater", "Cassette", "Monsoon",  "Driftwood", "Paradox", "Halo",      "Undertow",
    "Voltage",     "Marigold", "Pylon",     "Juniper",  "Sapphire", "Riverbed",  "Tundra",  "Velour",    "Wildfire"};
const std::vector<std::string> kMoods = {"chill", "dreamy", "bright", "heavy", "rainy", "dark", "upbeat"};
const std::vector<std::string> kTitleTails = {" (Live)",       " (Remix)", " Pt. II",    " (Acoustic)",
                                              " - Radio Edit", " (Demo)",  " (Reprise)", " [Extended Mix]"};

// Only the ASCII letters A to Z change. The bytes of UTF-8 accented letters are left as they are,
// which gives the mixed casing the search has to fold.
std::string lower_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Same rule as lower_ascii: upper_ascii("Été") gives "ÉTé", because only the plain t changes.
std::string upper_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// Makes the generated rows of a large library, from a generator of its own so that the default
// library's draws stay as they are. The order of the draws is the rows' identity: the same seed
// gives the same rows.
class RowMaker {
 public:
  // The seed is mixed with fixed constants, so this stream differs from DefaultLibrary's, which
  // uses the seed as it is. Unsigned arithmetic wraps, so every seed gives a valid generator.
  explicit RowMaker(LibraryPlan& plan) : plan_(plan), rng_(plan.seed * 2654435761u + 0x9e3779b9u) {
    // The first tracks' files cover every encoding; the generated rows take them in turn.
    // Copies: the rows added below move the plan's tracks.
    for (const auto& t : plan_.tracks)
      if (t.in_library && t.origin.empty() && sources_.size() < audio_formats().size()) sources_.push_back(t);
    // Every existing album artist, "Various Artists" included, is entered first, so a generated
    // artist never takes a default artist's name.
    for (const auto& t : plan_.tracks) names_.insert(t.album_artist);
    // Default tracks are numbered from 1 without gaps, so generated ids follow on; with the
    // default table the first generated row gets id 76.
    next_id_ = static_cast<int>(plan_.tracks.size()) + 1;
  }

  // Makes one artist per 18 rows, and at least one: 940 rows make 52 artists. add_release lowers
  // rows by one per track, so the loop ends exactly at the count asked for.
  void add(int rows) {
    const int artist_count = std::max(1, rows / 18);
    artists_.reserve(static_cast<std::size_t>(artist_count));
    for (int i = 0; i < artist_count; ++i) artists_.push_back(artist_name());
    while (rows > 0) add_release(rows);
  }

 private:
  // Each helper consumes draws from rng_. Adding, removing or reordering a call shifts every later
  // row for the same seed.
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  bool chance(int percent) { return pick(0, 99) < percent; }
  std::string word() { return kWords[rng_() % kWords.size()]; }

  // Draws a shape: two in six are a given name plus a family name, then "The ...s", "A & B", a
  // lowercased "dj" name or an uppercased first word. After nine clashes the attempt number is
  // appended, so later attempts differ from one another by that number.
  std::string artist_name() {
    for (int attempt = 0;; ++attempt) {
      std::string name;
      switch (pick(0, 5)) {
        case 0:
        case 1:
          name = kGivenNames[rng_() % kGivenNames.size()] + " " + kFamilyNames[rng_() % kFamilyNames.size()];
          break;
        case 2:
          name = "The " + word() + " " + word() + "s";
          break;
        case 3:
          name = word() + " & " + word();
          break;
        case 4:
          name = "dj " + lower_ascii(word());
          break;
        default:
          name = upper_ascii(word()) + " " + word();
          break;
      }
      if (attempt > 8) name += " " + std::to_string(attempt);
      if (names_.insert(name).second) return name;
    }
  }

  // Builds one to four words, each joined with " of the " 15% of the time. About 8% of titles are
  // lowercased; 4% of the rest are uppercased, because that draw happens only when the first
  // fails. Then 10% get a tail such as " (Live)".
  std::string title() {
    std::string t = word();
    for (int n = pick(0, 3); n > 0; --n) t += (chance(15) ? " of the " : " ") + word();
    if (chance(8))
      t = lower_ascii(t);
    else if (chance(4))
      t = upper_ascii(t);
    if (chance(10)) t += kTitleTails[rng_() % kTitleTails.size()];
    return t;
  }

  // One release of a random shape: a single, an EP, a two-disc set or an album; some compilations.
  void add_release(int& rows) {
    Release r;
    r.artist = artists_[rng_() % artists_.size()];
    // One draw from 0 to 99 picks the shape. Below 6 is a single of one or two tracks, 6 to 15 an
    // EP, 16 to 19 two discs of 8 to 12, and the rest one disc of 8 to 13. Draws of 96 to 99 also
    // make the release a compilation under "Various Artists".
    const int shape = pick(0, 99);
    r.single = shape < 6;
    r.compilation = shape >= 96;
    if (r.single)
      r.discs = {pick(1, 2)};
    else if (shape < 16)
      r.discs = {pick(4, 6)};  // an EP
    else if (shape < 20)
      r.discs = {pick(8, 12), pick(8, 12)};
    else
      r.discs = {pick(8, 13)};
    r.album_artist = r.compilation ? "Various Artists" : r.artist;
    // The title is drawn again until the (album artist, title) pair is new. Singles keep an empty
    // album and skip the check.
    if (!r.single) {
      do r.album = title();
      while (!releases_.insert({r.album_artist, r.album}).second);
    }
    // 94% of releases get a year between 1958 and 2025; the others have none.
    if (!chance(6)) r.year = pick(1958, 2025);
    r.mood = kMoods[rng_() % kMoods.size()];
    // Both loops stop once rows reaches zero, so the final release may end partway through a disc.
    for (std::size_t disc = 0; disc < r.discs.size() && rows > 0; ++disc)
      for (int k = 1; k <= r.discs[disc] && rows > 0; ++k, --rows) add_row(r, disc, k);
  }

  struct Release {
    std::string artist, album_artist, album, mood;
    bool single = false, compilation = false;
    std::vector<int> discs;
    std::optional<int> year;
  };

  // Sources are taken round-robin. With the default table's sixteen sources, consecutive rows
  // cycle through every encoding and share the source's file, art, format and tone.
  void add_row(const Release& r, std::size_t disc, int k) {
    const TrackPlan& source = sources_[next_source_++ % sources_.size()];
    TrackPlan t;
    t.id = next_id_++;
    t.title = title();
    t.album_artist = r.album_artist;
    // Compilation tracks draw any generated artist. Other tracks keep the release artist, and 5%
    // get a featured artist appended, so their track artist differs from the album artist.
    t.artist = r.compilation ? artists_[rng_() % artists_.size()] : r.artist;
    if (!r.compilation && chance(5)) t.artist += " feat. " + artists_[rng_() % artists_.size()];
    t.album = r.album;
    // Half of the singles get album_null; the other half keep the empty album string.
    t.album_null = r.single && chance(50);
    t.year = r.year;
    if (!r.single) {
      t.track_no = k;
      t.disc_no = static_cast<int>(disc + 1);
    }
    // The stream is the source's, so the listed length is the one that plays.
    t.duration_sec = source.duration_sec;
    // 92% of rows get a loudness from -5.0 to -16.0 in steps of 0.1: a draw of 37 gives -8.7.
    if (!chance(8)) t.loudness_lufs = -5.0 - pick(0, 110) / 10.0;
    t.mood = r.mood;
    t.shared_files = true;
    t.frequency = source.frequency;
    t.format = source.format;
    t.file = source.file;
    t.art = source.art;
    // Generated ids count up from 900001, separate from the default tracks' range, which starts at
    // 700001.
    t.deezer_id = next_deezer_++;
    plan_.tracks.push_back(std::move(t));
  }

  LibraryPlan& plan_;
  std::mt19937 rng_;
  std::vector<TrackPlan> sources_;
  std::set<std::string> names_;
  std::vector<std::string> artists_;
  std::set<std::pair<std::string, std::string>> releases_;
  int next_id_ = 0;
  long long next_deezer_ = 900001;
  std::size_t next_source_ = 0;
};

void add_generated_rows(LibraryPlan& plan, int rows) {
  if (rows <= 0) return;
  // The RowMaker lives only for this call, so each call starts its generator afresh from the
  // plan's seed.
  RowMaker(plan).add(rows);
}

// Table order is DefaultLibrary's draw order, so it fixes every default track's id, title, format
// and tone. The first twelve releases (60 tracks) are in the library; the last four are only in
// the catalogue.
const std::vector<AlbumSpec>& default_albums() {
  static const std::vector<AlbumSpec> albums = {
      release("Aurora Fields", "Northern Static", 2019, {6}, "chill"),
      release("Aurora Fields", "Glass Meridian", 2021, {5}, "dreamy"),
      release("The Sine Waves", "Pure Tones", 1996, {5}, "bright"),
      release("The Sine Waves", "Carrier", 1999, {5}, "heavy"),
      release("Café Noir", "Nuit Blanche", 2012, {6}, "rainy"),
      release("Moss & Marrow", "Undergrowth", 2017, {4, 4}, "dark"),
      release("Kite Parade", "Paper Sky", 2023, {5}, "upbeat"),
      release("Kite Parade", "", 2024, {2}, "upbeat"),  // singles
      release("Lumen Drift", "Slow Orbit", 2008, {5}, "chill"),
      release("Various Artists", "Tone Poems Vol. 1", 2015, {6}, "dreamy", true, false, "",
              {"Aurora Fields", "Hollow Pine", "June Ferro", "Lumen Drift", "Café Noir", "Nova Rail"}),
      release("Quiet Harbour", "Low Tide", std::nullopt, {4}, "rainy"),
      release("Hollow Pine", "Pinewood", 2024, {3}, "chill", true, false, "discovery"),
      // Only in the catalogue at first start.
      release("June Ferro", "Satellite Hearts", 2025, {5}, "upbeat", false, false),
      release("Hollow Pine", "Evergreen", 2022, {4}, "dreamy", false, true),
      release("Nova Rail", "Night Freight", 2020, {5}, "heavy", false, false),
      release("Nova Rail", "Signal Lamp", 2021, {1}, "bright", false, true),
  };
  return albums;
}

// Synced lyrics for ids 4n + 1, plain ones for 4n + 2, none for the others.
void add_lyrics(TrackPlan& t) {
  // Ids 1, 5, 9 and so on get synced lyrics. Lines start at 0.8 s and step by 2.5, 3.0 and 3.5 s
  // in turn until they come within a second of the end. A 10 s track gets lines at 0.8, 3.3 and
  // 6.3, because 9.8 is past 9. Tracks outside the library get no lyrics.
  if (t.in_library && t.id % 4 == 1) {
    std::string lrc = "[ar:" + t.artist + "]\n[ti:" + t.title + "]\n";
    double at = 0.8;
    int line = 0;
    while (at < t.duration_sec - 1) {
      if (line == 3) {
        lrc += lrc_time(at) + "\n";  // an instrumental gap
      } else {
        // The words follow the id and the line index, not the generator, so lyrics never shift the
        // draws.
        lrc += lrc_time(at) + " " + kWordsA[(t.id + line) % kWordsA.size()] + " " +
               kWordsB[(t.id * 3 + line) % kWordsB.size()] + " line " + std::to_string(line + 1) + "\n";
      }
      at += 2.5 + (line % 3) * 0.5;
      ++line;
    }
    t.lyrics_synced = lrc;
  } else if (t.in_library && t.id % 4 == 2) {
    // Names the tone in whole hertz: track id 2 sounds at 235 Hz, so "235".
    t.lyrics_plain = "This is " + t.title + "\nA tone at " + std::to_string(static_cast<int>(t.frequency)) +
                     " hertz\n\nIt holds one note\nand never lets it go\n";
  }
}

// Makes the default library: its albums' tracks, then the books. One generator serves all the
// draws, in this order.
class DefaultLibrary {
 public:
  // Takes the seed as it is, so the same seed replays the same titles, durations and loudness
  // values.
  explicit DefaultLibrary(LibraryPlan& plan) : plan_(plan), rng_(plan.seed) {}

  void add_album(const AlbumSpec& spec) {
    // Singles get no album row and keep album id 0. Named albums are numbered from 5001 in table
    // order, so the singles leave no gap.
    long long album_deezer = 0;
    if (!spec.album.empty()) {
      album_deezer = 5001 + static_cast<long long>(plan_.albums.size());
      plan_.albums.push_back({album_deezer, spec.album, spec.artist, "album-" + std::to_string(album_deezer) + ".png"});
    }
    // Registers the album artist before the tracks, so it gets its id ahead of a compilation's
    // track artists.
    long long album_artist_id = artist_id(spec.artist);
    int n = 0;
    for (std::size_t disc = 0; disc < spec.disc_sizes.size(); ++disc)
      for (int k = 1; k <= spec.disc_sizes[disc]; ++k, ++n) add_track(spec, disc, k, n, album_deezer, album_artist_id);
  }

  // Chapters draw tones from the same counter as tracks, so the books must come after all albums;
  // with the default table the first chapter sounds at 220 + 15 × 75 = 1345 Hz. Single-file books
  // give each chapter a start offset into one file ("Fog" starts at 14 + 18 = 32). The other books
  // have one file per chapter, each starting at 0.
  void add_books() {
    {
      BookPlan b = book("BK-LIGHT-1", "The Lighthouse Keeper's Tones", "Mara Quill", "Tom Reyes",
                        "A keeper counts the hours by the pitch of the lamp.", "Harbour Lights", "SR-HARBOUR", "1");
      b.owned = true;
      b.one_file = true;
      b.file = "book-1.m4a";
      b.cover = "book-1.png";
      b.chapters = {chapter("Arrival", 0, 14, ""), chapter("The Lamp Room", 14, 18, ""), chapter("Fog", 32, 16, "")};
      plan_.books.push_back(b);
    }
    {
      BookPlan b = book("BK-LIGHT-2", "Echoes Under Glass", "Mara Quill", "Tom Reyes, Ada Lune",
                        "The second winter at the lighthouse.", "Harbour Lights", "SR-HARBOUR", "2");
      b.owned = true;
      b.cover = "book-2.png";
      b.chapters = {chapter("Prologue", 0, 10, "book-2-ch0.mp3"), chapter("Glass", 0, 15, "book-2-ch1.mp3"),
                    chapter("Undertow", 0, 15, "book-2-ch2.mp3"), chapter(std::nullopt, 0, 12, "book-2-ch3.mp3")};
      plan_.books.push_back(b);
    }
    {
      BookPlan b = book("BK-LIGHT-3", "Tide Tables", "Mara Quill", "Tom Reyes", "The keeper leaves the lamp at last.",
                        "Harbour Lights", "SR-HARBOUR", "3");
      b.cover = "book-3.png";
      b.chapters = {chapter("Ebb", 0, 12, "book-3-ch0.mp3"), chapter("Flood", 0, 12, "book-3-ch1.mp3")};
      plan_.books.push_back(b);
    }
    {
      BookPlan b = book("BK-FIELD", "A Field Guide to Silence", "Ines Oduya", "", "", "", "", "");
      b.one_file = true;
      b.file = "book-4.m4a";
      b.cover = "book-4.png";
      b.chapters = {chapter("Listening", 0, 10, ""), chapter("Rests", 10, 12, "")};
      plan_.books.push_back(b);
    }
  }

 private:
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

  // Draws again until the pair is unused, so no two default tracks share a title. Each retry
  // spends two more draws.
  std::string title() {
    for (;;) {
      std::string t = kWordsA[rng_() % kWordsA.size()] + " " + kWordsB[rng_() % kWordsB.size()];
      if (used_titles_.insert(t).second) return t;
    }
  }

  // Looks the name up linearly. A new name gets the next id from 3001, in first-seen order, and an
  // image file, except "Various Artists", which gets none. A known name's id is recomputed from
  // its position and equals 3000 plus the list size when it was added.
  long long artist_id(const std::string& name) {
    auto it = std::find(artist_names_.begin(), artist_names_.end(), name);
    if (it == artist_names_.end()) {
      artist_names_.push_back(name);
      plan_.artists.push_back(
          {3000 + static_cast<long long>(artist_names_.size()), name,
           name == "Various Artists" ? "" : "artist-" + std::to_string(artist_names_.size()) + ".png"});
      return plan_.artists.back().deezer_id;
    }
    return 3001 + (it - artist_names_.begin());
  }

  void add_track(const AlbumSpec& spec, std::size_t disc, int k, int n, long long album_deezer,
                 long long album_artist_id) {
    TrackPlan t;
    t.id = next_id_++;
    t.title = title();
    t.album_artist = spec.artist;
    // n counts tracks across all discs, so a compilation's artists continue in turn from disc to
    // disc.
    t.artist = spec.track_artists.empty() ? spec.artist
                                          : spec.track_artists[static_cast<std::size_t>(n) % spec.track_artists.size()];
    t.album = spec.album;
    // In a singles-only release, the second track gets album_null and the first keeps the empty
    // album string.
    t.album_null = spec.album.empty() && k == 2;
    t.year = spec.year;
    if (!spec.album.empty()) {
      t.track_no = k;
      t.disc_no = static_cast<int>(disc + 1);
    }
    // Each track draws its title, then its duration, then a loudness only when its id is not a
    // multiple of 9. Ids 9, 18 and so on draw one value fewer and have no loudness.
    t.duration_sec = pick(10, 30);
    if (t.id % 9 != 0) t.loudness_lufs = -6.0 - pick(0, 100) / 10.0;
    t.origin = spec.origin;
    t.mood = spec.mood;
    // Each track sounds 15 Hz above the one before: ids 1, 2 and 3 sound at 220, 235 and 250 Hz.
    t.frequency = 220.0 + 15.0 * tone_index_++;
    // Formats cycle by id, so id 17 returns to the first row. The lookup below always finds the
    // key, because the key comes from the same table.
    t.format = audio_formats()[static_cast<std::size_t>(t.id - 1) % audio_formats().size()].key;
    t.file = "track-" + std::to_string(t.id) + find_format(t.format)->extension;
    t.art = "art/" + std::to_string(t.id) + ".png";
    t.in_library = spec.in_library;
    t.in_pool = spec.in_pool;
    t.deezer_id = next_track_deezer_++;
    t.album_deezer_id = album_deezer;
    // Only compilations register an artist per track; on any other album every track shares the
    // album artist's id.
    t.artist_deezer_id = spec.track_artists.empty() ? album_artist_id : artist_id(t.artist);
    add_lyrics(t);
    plan_.tracks.push_back(std::move(t));
  }

  ChapterPlan chapter(std::optional<std::string> name, double start, double duration, std::string file) {
    return ChapterPlan{std::move(name), start, duration, 220.0 + 15.0 * tone_index_++, std::move(file)};
  }

  LibraryPlan& plan_;
  std::mt19937 rng_;
  std::set<std::string> used_titles_;
  std::vector<std::string> artist_names_;
  int next_id_ = 1;
  int tone_index_ = 0;
  long long next_track_deezer_ = 700001;
};

}  // namespace

// Builds the default library first, then the books, then any generated rows. A count of 0 means
// the default library only. Any other count must cover the default in-library tracks (60 with this
// table), and the rest are generated: 1000 gives 940 rows. A smaller or negative count throws
// std::invalid_argument.
LibraryPlan plan_library(unsigned seed, int library_tracks) {
  LibraryPlan plan;
  plan.seed = seed;
  DefaultLibrary library(plan);
  for (const auto& spec : default_albums()) library.add_album(spec);
  library.add_books();
  if (library_tracks != 0) {
    const auto own =
        std::count_if(plan.tracks.begin(), plan.tracks.end(), [](const TrackPlan& t) { return t.in_library; });
    if (library_tracks < own)
      throw std::invalid_argument("a library holds at least " + std::to_string(own) + " tracks");
    add_generated_rows(plan, library_tracks - static_cast<int>(own));
  }
  return plan;
}

}  // namespace kelvo::devhub
