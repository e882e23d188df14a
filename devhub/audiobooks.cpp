// Audiobooks: the book catalogue and its series, and the book library with its progress,
// bookmarks and chapter streams.
#include <algorithm>
#include <cmath>

#include "devhub/service.hpp"
#include "devhub/text.hpp"

namespace kelvo::devhub {

namespace {

// A place in a book, read from a call's body: a chapter it has and a finite position at or after
// 0, and the note a bookmark may carry.
struct BookPlace {
  // An index into the plan's chapters. read_place yields it only when it is in range.
  int chapter = 0;
  double position = 0;
  // A JSON string when the body carried one, null otherwise.
  Json note;
};

// Returns nothing when a field is missing or invalid: a non-integer chapter_idx, a non-numeric
// position_sec, a chapter outside the plan (with 3 chapters, 3 is rejected and 2 accepted), a
// negative position, NaN or infinity. A note that is not a string is dropped rather than refused.
std::optional<BookPlace> read_place(const Call& call, const BookPlan& b) {
  auto body = json_body(call);
  if (!body) return std::nullopt;
  const Json& chapter_idx = member(*body, "chapter_idx");
  const Json& position_sec = member(*body, "position_sec");
  if (!chapter_idx.is_number_integer() || !position_sec.is_number()) return std::nullopt;
  BookPlace place{chapter_idx.get<int>(), position_sec.get<double>(), nullptr};
  if (place.chapter < 0 || static_cast<std::size_t>(place.chapter) >= b.chapters.size() || place.position < 0 ||
      !std::isfinite(place.position))
    return std::nullopt;
  if (member(*body, "note").is_string()) place.note = member(*body, "note");
  return place;
}

}  // namespace

// plan is an index into books_. owned is true when any library entry was made from that plan,
// found by a linear scan of the library.
Json Service::book_summary(std::size_t plan, const Call& call) const {
  const BookPlan& b = books_[plan];
  bool owned =
      std::any_of(book_library_.begin(), book_library_.end(), [&](const LibraryBook& l) { return l.plan == plan; });
  return {{"asin", b.asin},
          {"title", b.title},
          {"authors", b.authors},
          {"narrators", b.narrators},
          {"cover_url", public_base(call) + "/covers/" + b.cover},
          {"series_name", b.series_name},
          {"series_position", b.series_position},
          {"owned", owned}};
}

// The short form carries the saved progress. detail adds each chapter with its index, using a null
// title where the plan has none, and adds the book's bookmarks in the order they were added.
Json Service::library_book_json(const LibraryBook& l, const Call& call, bool detail) const {
  const BookPlan& b = books_[l.plan];
  Json j = {{"id", l.id},
            {"asin", b.asin},
            {"title", b.title},
            {"authors", b.authors},
            {"narrators", b.narrators},
            {"cover_url", public_base(call) + "/covers/" + b.cover},
            {"description", b.description},
            {"series_name", b.series_name},
            {"series_position", b.series_position},
            {"progress_chapter", l.progress_chapter},
            {"progress_position", l.progress_position}};
  if (detail) {
    Json chapters = Json::array(), bookmarks = Json::array();
    for (std::size_t i = 0; i < b.chapters.size(); ++i)
      chapters.push_back({{"idx", i},
                          {"title", b.chapters[i].title ? Json(*b.chapters[i].title) : Json(nullptr)},
                          {"start_sec", b.chapters[i].start_sec},
                          {"duration_sec", b.chapters[i].duration_sec}});
    for (const auto& m : l.bookmarks)
      bookmarks.push_back(
          {{"id", m.id}, {"chapter_idx", m.chapter_idx}, {"position_sec", m.position_sec}, {"note", m.note}});
    j["chapters"] = chapters;
    j["bookmarks"] = bookmarks;
  }
  return j;
}

// Matches the decimal text of each id against the path segment, so "07" never finds book 7. The
// returned pointer goes stale once book_library_ grows or shrinks.
Service::LibraryBook* Service::find_library_book(const std::string& id) {
  auto book = std::find_if(book_library_.begin(), book_library_.end(),
                           [&](const LibraryBook& l) { return std::to_string(l.id) == id; });
  return book == book_library_.end() ? nullptr : &*book;
}

Reply Service::search_books(const Call& call, const Params&) {
  // Results keep catalogue order. The query words are matched against title, authors, series name
  // and narrators together.
  auto q = words_of(query_value(call, "q"));
  Json list = Json::array();
  for (std::size_t i = 0; i < books_.size(); ++i)
    if (matches_words(q, {books_[i].title, books_[i].authors, books_[i].series_name, books_[i].narrators}))
      list.push_back(book_summary(i, call));
  return Reply::json(200, list);
}

Reply Service::get_book(const Call& call, const Params&) {
  auto body = json_body(call);
  // Asking for a book that is already in the library still gets an empty reply, but it adds no
  // second copy, no notification and no event.
  if (!body || !(*body)["asin"].is_string()) return Reply::error(400, "asin is required");
  for (std::size_t i = 0; i < books_.size(); ++i) {
    if (books_[i].asin != (*body)["asin"].get<std::string>()) continue;
    bool owned =
        std::any_of(book_library_.begin(), book_library_.end(), [&](const LibraryBook& l) { return l.plan == i; });
    if (!owned) {
      // A new entry takes the next library id, starts at chapter 0 and position 0, and has no
      // bookmarks.
      book_library_.push_back({next_book_id_++, i, 0, 0, {}});
      add_notification("request", "Audiobook added", books_[i].title);
      publish("library");
    }
    return Reply::empty();
  }
  return Reply::error(404, "no such book");
}

Reply Service::book_library(const Call& call, const Params&) {
  Json list = Json::array();
  for (const auto& l : book_library_) list.push_back(library_book_json(l, call, false));
  return Reply::json(200, list);
}

// p[0] is a series asin. Books with an empty series_asin are skipped first, so an empty segment
// matches nothing and yields 404.
Reply Service::book_series(const Call& call, const Params& p) {
  Json entries = Json::array();
  std::string name, next_unowned;
  for (std::size_t i = 0; i < books_.size(); ++i) {
    if (books_[i].series_asin.empty() || books_[i].series_asin != p[0]) continue;
    // series_name comes from the last matching book. next_unowned_asin comes from the first
    // unowned one in catalogue order, or is an empty string when all are owned.
    name = books_[i].series_name;
    Json e = book_summary(i, call);
    if (next_unowned.empty() && !e["owned"].get<bool>()) next_unowned = books_[i].asin;
    entries.push_back(e);
  }
  if (entries.empty()) return Reply::error(404, "no such series");
  return Reply::json(200, {{"series_name", name}, {"entries", entries}, {"next_unowned_asin", next_unowned}});
}

// Adds description and series_asin to the summary of the first book with that asin.
Reply Service::book_details(const Call& call, const Params& p) {
  for (std::size_t i = 0; i < books_.size(); ++i) {
    if (books_[i].asin != p[0]) continue;
    Json j = book_summary(i, call);
    j["description"] = books_[i].description;
    j["series_asin"] = books_[i].series_asin;
    return Reply::json(200, j);
  }
  return Reply::error(404, "no such book");
}

Reply Service::library_book(const Call& call, const Params& p) {
  LibraryBook* book = find_library_book(p[0]);
  if (!book) return Reply::error(404, "no such book");
  return Reply::json(200, library_book_json(*book, call, true));
}

Reply Service::remove_library_book(const Call&, const Params& p) {
  LibraryBook* book = find_library_book(p[0]);
  if (!book) return Reply::error(404, "no such book");
  // Turns the pointer back into an index to erase the entry. Its bookmarks go with it, and no
  // library event is published.
  book_library_.erase(book_library_.begin() + (book - book_library_.data()));
  return Reply::empty();
}

Reply Service::set_book_progress(const Call& call, const Params& p) {
  LibraryBook* book = find_library_book(p[0]);
  if (!book) return Reply::error(404, "no such book");
  // The place is checked against this book's own chapter list.
  auto place = read_place(call, books_[book->plan]);
  if (!place) return Reply::error(400, "chapter_idx and position_sec");
  book->progress_chapter = place->chapter;
  book->progress_position = place->position;
  return Reply::empty();
}

Reply Service::add_bookmark(const Call& call, const Params& p) {
  LibraryBook* book = find_library_book(p[0]);
  if (!book) return Reply::error(404, "no such book");
  auto place = read_place(call, books_[book->plan]);
  if (!place) return Reply::error(400, "chapter_idx and position_sec");
  // Bookmark ids come from one counter shared by all books. The reply is 201 with the new id.
  book->bookmarks.push_back({next_bookmark_id_++, place->chapter, place->position, place->note});
  return Reply::json(201, {{"id", book->bookmarks.back().id}});
}

Reply Service::remove_bookmark(const Call&, const Params& p) {
  LibraryBook* book = find_library_book(p[0]);
  if (!book) return Reply::error(404, "no such book");
  auto before = book->bookmarks.size();
  // Bookmark ids also match by their decimal text. The 404 follows only when nothing was removed.
  std::erase_if(book->bookmarks, [&](const Bookmark& b) { return std::to_string(b.id) == p[1]; });
  if (book->bookmarks.size() == before) return Reply::error(404, "no such bookmark");
  return Reply::empty();
}

// A one-file book has one stream, whichever chapter is asked for.
Reply Service::chapter_stream(const Call&, const Params& p) {
  LibraryBook* book = find_library_book(p[0]);
  if (!book) return Reply::error(404, "no such book");
  const BookPlan& plan = books_[book->plan];
  auto n = parse_int(p[1]);
  // If the number is negative, the cast to size_t wraps it past the bound, so it also gives 404.
  if (!n || static_cast<std::size_t>(*n) >= plan.chapters.size()) return Reply::error(404, "no such chapter");
  Reply file;
  // A one-file book still has its chapter number range-checked, even though the file it picks is
  // then the whole book's.
  std::string name = plan.one_file ? plan.file : plan.chapters[static_cast<std::size_t>(*n)].file;
  file.file = options_.library_folder / name;
  // Only the ".m4a" ending selects audio/mp4. Every other name is served as audio/mpeg.
  file.content_type = name.ends_with(".m4a") ? "audio/mp4" : "audio/mpeg";
  return file;
}

// Any other call under a library book's path: an unknown book is named as such.
Reply Service::other_library_book_call(const Call&, const Params& p) {
  // Both outcomes are 404. Only the message tells an unknown book apart from an unknown call on a
  // known book.
  if (!find_library_book(p[0])) return Reply::error(404, "no such book");
  return Reply::error(404, "no such call");
}

}  // namespace kelvo::devhub
