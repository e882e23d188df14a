/*
 * Builds a repeatable test library and writes it to disk. plan_library draws a fixed set of
 * albums, tracks, artists and audiobooks from a seeded generator, and can pad the library with
 * generated rows that reuse the first tracks' files. generate_library then writes the plan into a
 * folder: PNG artwork encoded in process with zlib, and sine-tone audio made by ffmpeg jobs run on
 * a small worker pool. A library.json stamp of the seed and own-file count lets a later call with
 * the same plan return at once, and a flock on .lock serialises generators sharing a folder.
 */
#include "devhub/library.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>

#include <zlib.h>

#include "devhub/process.hpp"

namespace kelvo::devhub {

namespace fs = std::filesystem;

// Sixteen formats. plan_library assigns them by track id in turn, so the first sixteen tracks
// cover every one. The function-local static is built once, on first use.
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

// A linear search that returns nullptr for an unknown key. The keys passed in this file come from
// the table itself or are the literal "mp3".
const AudioFormat* find_format(const std::string& key) {
  for (const auto& f : audio_formats())
    if (f.key == key) return &f;
  return nullptr;
}

namespace {

struct AlbumSpec {
  std::string artist;  // album artist
  std::string album;
  std::optional<int> year;
  std::vector<int> disc_sizes;  // tracks per disc
  std::string mood;
  bool in_library = true;
  bool in_pool = false;
  std::string origin;
  std::vector<std::string> track_artists;  // a compilation's artists, taken in turn
};

// Defaults: in the library, not in the pool, no origin, and every track by the album artist.
AlbumSpec release(std::string artist, std::string album, std::optional<int> year, std::vector<int> discs, std::string mood,
               bool in_library = true, bool in_pool = false, std::string origin = "",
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

const std::vector<std::string> kWordsA = {"Amber", "Quiet", "Hollow", "Silver", "Distant", "Paper", "Velvet", "Northern",
                                          "Electric", "Slow", "Golden", "Broken", "Patient", "Winter", "Open", "Crystal",
                                          "Second", "Lonely", "Borrowed", "Tidal", "Hidden", "Early", "Bright", "Faded"};
const std::vector<std::string> kWordsB = {"Signal", "Engine", "Harbour", "Lanterns", "Orbit", "Static", "Rivers", "Meridian",
                                          "Window", "Echo", "Satellite", "Morning", "Fields", "Carousel", "Weather",
                                          "Compass", "Letters", "Circuit", "Garden", "Daylight", "Motion", "Currents"};

// Writes an LRC timestamp [mm:ss.xx]. For example, 75.3 gives "[01:15.30]" and 3.8 gives
// "[00:03.80]".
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

// Only ASCII letters change; the UTF-8 bytes of accented letters pass through, so "Café" becomes
// "café".
std::string lower_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string upper_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

void add_generated_rows(LibraryPlan& plan, int rows) {
  if (rows <= 0) return;
  // A generator of its own, so that the default library's draws stay as they are.
  std::mt19937 rng(plan.seed * 2654435761u + 0x9e3779b9u);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  auto chance = [&](int percent) { return pick(0, 99) < percent; };
  auto word = [&] { return kWords[rng() % kWords.size()]; };

  // The first tracks' files cover every encoding; the generated rows take them in turn.
  // Copies: the rows added below move the plan's tracks.
  std::vector<TrackPlan> sources;
  for (const auto& t : plan.tracks)
    if (t.in_library && t.origin.empty() && sources.size() < audio_formats().size()) sources.push_back(t);

  // Seeded with the existing album artists, so a generated name never repeats one of them or
  // another generated name.
  std::set<std::string> names;
  for (const auto& t : plan.tracks) names.insert(t.album_artist);
  auto artist_name = [&] {
    for (int attempt = 0;; ++attempt) {
      std::string name;
      switch (pick(0, 5)) {
        case 0:
        case 1:
          name = kGivenNames[rng() % kGivenNames.size()] + " " + kFamilyNames[rng() % kFamilyNames.size()];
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
      // From the tenth attempt a numeric suffix is appended, such as "Neon & Halo 9", which makes
      // a fresh name all but certain.
      if (attempt > 8) name += " " + std::to_string(attempt);
      if (names.insert(name).second) return name;
    }
  };
  // One artist per 18 rows, with at least one: 1000 rows give 55 artists.
  const int artist_count = std::max(1, rows / 18);
  std::vector<std::string> artists;
  artists.reserve(static_cast<std::size_t>(artist_count));
  for (int i = 0; i < artist_count; ++i) artists.push_back(artist_name());

  auto title = [&] {
    std::string t = word();
    // Adds zero to three extra words, each joined by " of the " 15% of the time. Some titles are
    // then lower- or upper-cased, and 10% get a tail.
    for (int n = pick(0, 3); n > 0; --n) t += (chance(15) ? " of the " : " ") + word();
    if (chance(8))
      t = lower_ascii(t);
    else if (chance(4))
      t = upper_ascii(t);
    if (chance(10)) t += kTitleTails[rng() % kTitleTails.size()];
    return t;
  };

  // Generated ids continue after the planned tracks, with catalogue ids from their own counter
  // starting at 900001.
  int next_id = static_cast<int>(plan.tracks.size()) + 1;
  long long next_deezer = 900001;
  std::size_t next_source = 0;
  std::set<std::pair<std::string, std::string>> releases;
  while (rows > 0) {
    const std::string artist = artists[rng() % artists.size()];
    const int shape = pick(0, 99);
    // Of 100 shapes, 0–5 are singles (one or two tracks), 6–15 EPs, 16–19 two-disc sets, and the
    // rest single-disc albums. Shapes 96–99 also mark the album as a compilation under "Various
    // Artists".
    const bool single = shape < 6, compilation = shape >= 96;
    std::vector<int> discs;
    if (single)
      discs = {pick(1, 2)};
    else if (shape < 16)
      discs = {pick(4, 6)};  // an EP
    else if (shape < 20)
      discs = {pick(8, 12), pick(8, 12)};
    else
      discs = {pick(8, 13)};
    std::string album_artist = compilation ? "Various Artists" : artist;
    std::string album;
    if (!single) {
      // Retries until the pair of album artist and title is new. Singles keep an empty album.
      do album = title();
      while (!releases.insert({album_artist, album}).second);
    }
    std::optional<int> year;
    // 6% of releases have no year, shared by all their tracks.
    if (!chance(6)) year = pick(1958, 2025);
    const std::string mood = kMoods[rng() % kMoods.size()];
    for (std::size_t disc = 0; disc < discs.size() && rows > 0; ++disc) {
      // rows counts down per track, so the last release is cut short: three rows left and an album
      // of ten give three tracks.
      for (int k = 1; k <= discs[disc] && rows > 0; ++k, --rows) {
        // Sources are taken in turn, so consecutive rows cycle through the formats of the first
        // tracks.
        const TrackPlan& source = sources[next_source++ % sources.size()];
        TrackPlan t;
        t.id = next_id++;
        t.title = title();
        t.album_artist = album_artist;
        t.artist = compilation ? artists[rng() % artists.size()] : artist;
        if (!compilation && chance(5)) t.artist += " feat. " + artists[rng() % artists.size()];
        t.album = album;
        // Half of single tracks get a null album rather than an empty one.
        t.album_null = single && chance(50);
        t.year = year;
        if (!single) {
          t.track_no = k;
          t.disc_no = static_cast<int>(disc + 1);
        }
        // The stream is the source's, so the listed length is the one that plays.
        t.duration_sec = source.duration_sec;
        if (!chance(8)) t.loudness_lufs = -5.0 - pick(0, 110) / 10.0;
        t.mood = mood;
        // Rows marked this way reuse the source's audio and art files, so generate_library writes
        // no files for them.
        t.shared_files = true;
        t.frequency = source.frequency;
        t.format = source.format;
        t.file = source.file;
        t.art = source.art;
        t.deezer_id = next_deezer++;
        plan.tracks.push_back(std::move(t));
      }
    }
  }
}

}  // namespace

LibraryPlan plan_library(unsigned seed, int library_tracks) {
  LibraryPlan plan;
  plan.seed = seed;
  // Draws come in a fixed order (titles, durations, loudness), so one seed always yields the same
  // plan.
  std::mt19937 rng(seed);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };

  const std::vector<AlbumSpec> albums = {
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

  std::set<std::string> used_titles;
  // Draws unique two-word titles. There are 24×22 = 528 pairs against 75 planned tracks, so the
  // loop ends.
  auto title = [&] {
    for (;;) {
      std::string t = kWordsA[rng() % kWordsA.size()] + " " + kWordsB[rng() % kWordsB.size()];
      if (used_titles.insert(t).second) return t;
    }
  };

  std::vector<std::string> artist_names;
  // A name seen first is appended and gets 3000 plus its 1-based position, so the first artist is
  // 3001. Later lookups compute 3001 plus the index, the same value. "Various Artists" gets no
  // picture.
  auto artist_id = [&](const std::string& name) -> long long {
    auto it = std::find(artist_names.begin(), artist_names.end(), name);
    if (it == artist_names.end()) {
      artist_names.push_back(name);
      plan.artists.push_back({3000 + static_cast<long long>(artist_names.size()), name,
                              name == "Various Artists" ? "" : "artist-" + std::to_string(artist_names.size()) + ".png"});
      return plan.artists.back().deezer_id;
    }
    return 3001 + (it - artist_names.begin());
  };

  int next_id = 1;
  int tone_index = 0;
  long long next_track_deezer = 700001;
  for (const auto& spec : albums) {
    long long album_deezer = 0;
    if (!spec.album.empty()) {
      // Album ids run from 5001 in spec order. The spec without an album gets id 0 and no album
      // entry.
      album_deezer = 5001 + static_cast<long long>(plan.albums.size());
      plan.albums.push_back({album_deezer, spec.album, spec.artist, "album-" + std::to_string(album_deezer) + ".png"});
    }
    long long album_artist_id = artist_id(spec.artist);
    int n = 0;
    for (std::size_t disc = 0; disc < spec.disc_sizes.size(); ++disc) {
      for (int k = 1; k <= spec.disc_sizes[disc]; ++k, ++n) {
        TrackPlan t;
        t.id = next_id++;
        t.title = title();
        t.album_artist = spec.artist;
        // A compilation rotates its track artists: track n gets entry n % size.
        t.artist = spec.track_artists.empty() ? spec.artist : spec.track_artists[n % spec.track_artists.size()];
        t.album = spec.album;
        // In the release without an album, the second track is marked album-null.
        t.album_null = spec.album.empty() && k == 2;
        t.year = spec.year;
        if (!spec.album.empty()) {
          t.track_no = k;
          t.disc_no = static_cast<int>(disc + 1);
        }
        t.duration_sec = pick(10, 30);
        // Tracks whose id is a multiple of nine have no loudness value.
        if (t.id % 9 != 0) t.loudness_lufs = -6.0 - pick(0, 100) / 10.0;
        t.origin = spec.origin;
        t.mood = spec.mood;
        // Each track gets its own pitch, 220 Hz up by 15 Hz per track. tone_index is shared with
        // the chapters, so the books continue the sequence.
        t.frequency = 220.0 + 15.0 * tone_index++;
        // Formats follow the id in turn: id 1 is mp3, as is id 17.
        t.format = audio_formats()[(t.id - 1) % audio_formats().size()].key;
        t.file = "track-" + std::to_string(t.id) + find_format(t.format)->extension;
        t.art = "art/" + std::to_string(t.id) + ".png";
        t.in_library = spec.in_library;
        t.in_pool = spec.in_pool;
        t.deezer_id = next_track_deezer++;
        t.album_deezer_id = album_deezer;
        t.artist_deezer_id = spec.track_artists.empty() ? album_artist_id : artist_id(t.artist);
        // In-library tracks with id ≡ 1 (mod 4) get synced lyrics, ≡ 2 get plain lyrics, and the
        // rest get none.
        if (t.in_library && t.id % 4 == 1) {
          std::string lrc = "[ar:" + t.artist + "]\n[ti:" + t.title + "]\n";
          double at = 0.8;
          int line = 0;
          // Lines stop a second before the end, with steps of 2.5, 3.0 and 3.5 s repeating. A 10 s
          // track gets lines at 0.8, 3.3 and 6.3; the fourth line, the empty gap, would fall at
          // 9.8, past the limit.
          while (at < t.duration_sec - 1) {
            if (line == 3) {
              lrc += lrc_time(at) + "\n";  // an instrumental gap
            } else {
              lrc += lrc_time(at) + " " + kWordsA[(t.id + line) % kWordsA.size()] + " " +
                     kWordsB[(t.id * 3 + line) % kWordsB.size()] + " line " + std::to_string(line + 1) + "\n";
            }
            at += 2.5 + (line % 3) * 0.5;
            ++line;
          }
          t.lyrics_synced = lrc;
        } else if (t.in_library && t.id % 4 == 2) {
          t.lyrics_plain = "This is " + t.title + "\nA tone at " + std::to_string(static_cast<int>(t.frequency)) +
                           " hertz\n\nIt holds one note\nand never lets it go\n";
        }
        plan.tracks.push_back(std::move(t));
      }
    }
  }

  // Each chapter's tone continues the track pitch sequence through tone_index.
  auto chapter = [&](std::optional<std::string> name, double start, double duration, std::string file) {
    return ChapterPlan{std::move(name), start, duration, 220.0 + 15.0 * tone_index++, std::move(file)};
  };
  {
    BookPlan b = book("BK-LIGHT-1", "The Lighthouse Keeper's Tones", "Mara Quill", "Tom Reyes",
               "A keeper counts the hours by the pitch of the lamp.", "Harbour Lights", "SR-HARBOUR", "1");
    b.owned = true;
    b.one_file = true;
    b.file = "book-1.m4a";
    b.cover = "book-1.png";
    // In a one-file book the chapters are placed end to end by their start times, and the chapter
    // file field stays empty.
    b.chapters = {chapter("Arrival", 0, 14, ""), chapter("The Lamp Room", 14, 18, ""), chapter("Fog", 32, 16, "")};
    plan.books.push_back(b);
  }
  {
    BookPlan b = book("BK-LIGHT-2", "Echoes Under Glass", "Mara Quill", "Tom Reyes, Ada Lune",
               "The second winter at the lighthouse.", "Harbour Lights", "SR-HARBOUR", "2");
    b.owned = true;
    b.cover = "book-2.png";
    // Each chapter has its own file and starts at 0. The last chapter has no name.
    b.chapters = {chapter("Prologue", 0, 10, "book-2-ch0.mp3"), chapter("Glass", 0, 15, "book-2-ch1.mp3"),
                  chapter("Undertow", 0, 15, "book-2-ch2.mp3"), chapter(std::nullopt, 0, 12, "book-2-ch3.mp3")};
    plan.books.push_back(b);
  }
  {
    BookPlan b = book("BK-LIGHT-3", "Tide Tables", "Mara Quill", "Tom Reyes", "The keeper leaves the lamp at last.",
               "Harbour Lights", "SR-HARBOUR", "3");
    b.cover = "book-3.png";
    b.chapters = {chapter("Ebb", 0, 12, "book-3-ch0.mp3"), chapter("Flood", 0, 12, "book-3-ch1.mp3")};
    plan.books.push_back(b);
  }
  {
    BookPlan b = book("BK-FIELD", "A Field Guide to Silence", "Ines Oduya", "", "", "", "", "");
    b.one_file = true;
    b.file = "book-4.m4a";
    b.cover = "book-4.png";
    b.chapters = {chapter("Listening", 0, 10, ""), chapter("Rests", 10, 12, "")};
    plan.books.push_back(b);
  }
  // 0 keeps only the fixed library. Otherwise the count is the target number of in-library tracks;
  // catalogue-only tracks do not count. The fixed specs put 60 tracks in the library, so asking
  // for 1000 adds 940 rows, and asking for fewer than 60 throws.
  if (library_tracks != 0) {
    const auto own =
        std::count_if(plan.tracks.begin(), plan.tracks.end(), [](const TrackPlan& t) { return t.in_library; });
    if (library_tracks < own)
      throw std::invalid_argument("a library holds at least " + std::to_string(own) + " tracks");
    add_generated_rows(plan, library_tracks - static_cast<int>(own));
  }
  return plan;
}

namespace {

using Job = std::vector<std::string>;

std::string number(double v) {
  char text[32];
  // Always three decimals: 220 becomes "220.000".
  std::snprintf(text, sizeof text, "%.3f", v);
  return text;
}

// -y overwrites existing outputs, and -nostdin keeps ffmpeg from reading the terminal.
Job ffmpeg_head() { return {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y"}; }

// One ffmpeg run that writes several tones in one format: starting ffmpeg costs far more than
// encoding a few seconds of sine, so each format's tracks share a process.
struct Tone {
  double frequency = 0, duration = 0;
  fs::path out;
  std::vector<std::pair<std::string, std::string>> tags;
};

// Every tone becomes its own lavfi sine input. Output i then maps input i to stereo with the
// format's codec and tags. Options written before an output path apply to that output only.
Job tones_job(const std::vector<Tone>& tones, const AudioFormat& format) {
  Job job = ffmpeg_head();
  for (const auto& t : tones)
    job.insert(job.end(), {"-f", "lavfi", "-i",
                           "sine=frequency=" + number(t.frequency) + ":sample_rate=" +
                               std::to_string(format.sample_rate) + ":duration=" + number(t.duration)});
  for (std::size_t i = 0; i < tones.size(); ++i) {
    job.insert(job.end(), {"-map", std::to_string(i) + ":a", "-ac", "2"});
    job.insert(job.end(), format.codec_args.begin(), format.codec_args.end());
    for (auto& [k, v] : tones[i].tags) job.insert(job.end(), {"-metadata", k + "=" + v});
    job.push_back(tones[i].out.string());
  }
  return job;
}

// One stream of several tones, one per chapter.
Job chapters_job(const std::vector<ChapterPlan>& chapters, const fs::path& out) {
  Job job = ffmpeg_head();
  std::string graph;
  for (std::size_t i = 0; i < chapters.size(); ++i) {
    job.insert(job.end(), {"-f", "lavfi", "-i",
                           "sine=frequency=" + number(chapters[i].frequency) +
                               ":sample_rate=44100:duration=" + number(chapters[i].duration_sec)});
    graph += "[" + std::to_string(i) + ":a]";
  }
  graph += "concat=n=" + std::to_string(chapters.size()) + ":v=0:a=1[out]";
  job.insert(job.end(), {"-filter_complex", graph, "-map", "[out]", "-ac", "2", "-c:a", "aac", "-b:a", "96k",
                         out.string()});
  return job;
}

void put_u32(std::string& out, std::uint32_t v) {
  // Big-endian: 96 becomes the bytes 00 00 00 60.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

void put_chunk(std::string& out, const char* type, const std::string& data) {
  // The length counts the data only, while the CRC covers the type and the data, as the PNG format
  // requires.
  put_u32(out, static_cast<std::uint32_t>(data.size()));
  std::string body = std::string(type, 4) + data;
  out += body;
  put_u32(out, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
}

// A small square picture written directly as PNG: a background colour with an inner square of
// another, so every album and track has a cover of its own.
bool write_picture(unsigned background, unsigned mark, int offset, const fs::path& out) {
  constexpr int size = 96, box = 40;
  std::string raw;
  // Each row is one filter byte followed by 96 RGB triplets, 96 × 289 = 27744 bytes in all.
  raw.reserve(static_cast<std::size_t>(size * (size * 3 + 1)));
  for (int y = 0; y < size; ++y) {
    raw.push_back(0);  // no filter
    for (int x = 0; x < size; ++x) {
      // The 40-pixel box fits while offset + 40 ≤ 96. Track offsets, 8 + (id*7) % 48, stay within
      // 8..55.
      bool inner = x >= offset && x < offset + box && y >= offset && y < offset + box;
      unsigned c = inner ? mark : background;
      raw.push_back(static_cast<char>((c >> 16) & 0xFF));
      raw.push_back(static_cast<char>((c >> 8) & 0xFF));
      raw.push_back(static_cast<char>(c & 0xFF));
    }
  }
  // compressBound gives the worst-case size; the buffer is cut to the real size after compression.
  uLongf packed_size = compressBound(static_cast<uLong>(raw.size()));
  std::string packed(packed_size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size, reinterpret_cast<const Bytef*>(raw.data()),
                static_cast<uLong>(raw.size()), 9) != Z_OK)
    return false;
  packed.resize(packed_size);
  std::string png = "\x89PNG\r\n\x1a\n";
  std::string header;
  put_u32(header, size);
  put_u32(header, size);
  header += std::string("\x08\x02\x00\x00\x00", 5);  // 8-bit RGB
  put_chunk(png, "IHDR", header);
  put_chunk(png, "IDAT", packed);
  put_chunk(png, "IEND", "");
  std::ofstream file(out, std::ios::binary);
  file << png;
  // False when the file could not be opened or written.
  return static_cast<bool>(file);
}

unsigned colour_of(long long key, unsigned salt) {
  std::mt19937 rng(static_cast<unsigned>(key) * 2654435761u + salt);
  // Each channel lies in 60..239. The same key and salt always give the same colour, and different
  // salts give different colours for one key.
  unsigned r = 60 + rng() % 180, g = 60 + rng() % 180, b = 60 + rng() % 180;
  return (r << 16) | (g << 8) | b;
}

class FolderLock {
 public:
  // flock blocks until any other holder releases the lock, and closing the descriptor in the
  // destructor releases it. When open fails, no lock is taken.
  explicit FolderLock(const fs::path& path) : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~FolderLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  int fd_;
};

}  // namespace

bool generate_library(const LibraryPlan& plan, const fs::path& folder, std::string& error) {
  std::error_code ec;
  fs::create_directories(folder / "art", ec);
  fs::create_directories(folder / "covers", ec);
  if (ec) {
    error = "cannot make " + folder.string() + ": " + ec.message();
    return false;
  }
  // The lock is taken before the stamp is read, so a second generator waits, then finds the
  // finished stamp and returns.
  FolderLock lock(folder / ".lock");
  const fs::path stamp = folder / "library.json";
  // Generated rows make no files, so one folder serves the default library and every larger one.
  const auto own_files =
      std::count_if(plan.tracks.begin(), plan.tracks.end(), [](const TrackPlan& t) { return !t.shared_files; });
  // Generated rows are left out of the count, so libraries of every size share one folder and one
  // stamp.
  const nlohmann::json want = {{"seed", plan.seed}, {"tracks", own_files}, {"version", 1}};
  {
    std::ifstream in(stamp);
    // Exceptions are off: a missing or unreadable stamp parses as discarded, and everything is
    // regenerated.
    auto have = nlohmann::json::parse(in, nullptr, false);
    if (!have.is_discarded() && have == want) return true;
  }

  bool pictures_ok = true;
  for (const auto& t : plan.tracks)
    if (!t.shared_files)
      pictures_ok &= write_picture(colour_of(t.album_deezer_id ? t.album_deezer_id : t.id, 1), colour_of(t.id, 2),
                                   8 + (t.id * 7) % 48, folder / t.art);
  for (const auto& a : plan.albums)
    pictures_ok &= write_picture(colour_of(a.deezer_id, 1), colour_of(a.deezer_id, 3), 28, folder / "covers" / a.cover);
  for (const auto& a : plan.artists)
    if (!a.picture.empty())
      pictures_ok &= write_picture(colour_of(a.deezer_id, 4), colour_of(a.deezer_id, 5), 16, folder / "covers" / a.picture);
  for (std::size_t i = 0; i < plan.books.size(); ++i)
    pictures_ok &= write_picture(colour_of(static_cast<long long>(i) + 900, 6), 0xF4EEDD, 28,
                                 folder / "covers" / plan.books[i].cover);
  if (!pictures_ok) {
    error = "cannot write the artwork in " + folder.string();
    return false;
  }

  std::vector<Job> jobs;
  for (const auto& format : audio_formats()) {
    std::vector<Tone> tones;
    for (const auto& t : plan.tracks)
      if (t.format == format.key && !t.shared_files)
        tones.push_back({t.frequency, t.duration_sec, folder / t.file, {{"title", t.title}, {"artist", t.artist}, {"album", t.album}}});
    // One ffmpeg run per format, holding every own-file track of that format.
    if (!tones.empty()) jobs.push_back(tones_job(tones, format));
  }
  std::vector<Tone> chapter_tones;
  for (const auto& b : plan.books) {
    if (b.one_file) {
      jobs.push_back(chapters_job(b.chapters, folder / b.file));
    } else {
      // Separate chapter files of all multi-file books are collected into one mp3 job.
      for (const auto& c : b.chapters) chapter_tones.push_back({c.frequency, c.duration_sec, folder / c.file, {{"title", b.title}}});
    }
  }
  if (!chapter_tones.empty()) jobs.push_back(tones_job(chapter_tones, *find_format("mp3")));

  std::atomic<std::size_t> next{0};
  std::mutex error_mutex;
  std::string first_error;
  // Two to eight workers. hardware_concurrency returns 0 when unknown, which gives two.
  unsigned workers = std::clamp(std::thread::hardware_concurrency(), 2u, 8u);
  std::vector<std::thread> threads;
  for (unsigned w = 0; w < workers; ++w)
    threads.emplace_back([&] {
      // The atomic counter hands each job index to exactly one worker.
      for (std::size_t i; (i = next++) < jobs.size();) {
        if (run_process(jobs[i]) != 0) {
          std::lock_guard guard(error_mutex);
          // Only the first failure is reported; jobs[i].back() is the path of that job's last
          // output.
          if (first_error.empty()) first_error = "ffmpeg failed making " + jobs[i].back();
        }
      }
    });
  for (auto& t : threads) t.join();
  if (!first_error.empty()) {
    error = first_error;
    return false;
  }
  // The stamp is written only after every job succeeded, so an interrupted run is redone next
  // time.
  std::ofstream out(stamp);
  out << want.dump() << "\n";
  return static_cast<bool>(out);
}

}  // namespace kelvo::devhub
