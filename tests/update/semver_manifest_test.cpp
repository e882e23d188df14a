/*
 * Tests the updater's parsing and selection steps. These are semantic version parsing and
 * precedence, RFC 3339 timestamps with their error messages, release manifest parsing, and
 * choosing a platform download by target and package kind. Expanding endpoint URL templates and
 * the text of the update offer are covered as well. Error strings are compared exactly, so a
 * changed message in the code under test must be changed here too.
 */
#include <gtest/gtest.h>

#include "shell/update/manifest.hpp"
#include "shell/update/semver.hpp"
#include "shell/update/update_client.hpp"
#include "shell/update/update_loop.hpp"

namespace kelvo {
namespace {

SemanticVersion v(const char* text) {
  auto parsed = parse_semver(text);
  EXPECT_TRUE(parsed) << text;
  // A failed parse is reported by the EXPECT, and the test goes on with a default version so the
  // comparisons still run.
  return parsed.value_or(SemanticVersion{});
}

TEST(SemVer, PrecedenceFollowsTheSemanticVersioningRules) {
  // Each neighbouring pair is checked in both directions. Alphanumeric identifiers sort after
  // numeric ones ("alpha.1" < "alpha.beta"), and numeric identifiers compare as numbers ("beta.2"
  // < "beta.11"). A pre-release sorts before its release, and 0.10.0 follows 0.7.1.
  const char* ascending[] = {
      "0.6.9",      "0.7.0-alpha", "0.7.0-alpha.1", "0.7.0-alpha.beta", "0.7.0-beta", "0.7.0-beta.2", "0.7.0-beta.11",
      "0.7.0-rc.1", "0.7.0",       "0.7.1",         "0.10.0",           "1.0.0",      "10.0.0"};
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    EXPECT_LT(compare_semver(v(ascending[i]), v(ascending[i + 1])), 0) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_GT(compare_semver(v(ascending[i + 1]), v(ascending[i])), 0);
  }
  EXPECT_EQ(compare_semver(v("0.7.0+build.5"), v("0.7.0")), 0) << "build metadata has no precedence";
  // to_string drops the build metadata but keeps the pre-release.
  EXPECT_EQ(to_string(v("1.2.3-rc.1+x")), "1.2.3-rc.1");
}

TEST(SemVer, RejectsWhatIsNotAVersion) {
  // Rejected cases: fewer or more than three parts, a "v" prefix, leading zeros in a number or in
  // a numeric pre-release identifier, and empty identifiers. Also rejected: an empty pre-release
  // or build after its separator, surrounding spaces, and a major number too large to store.
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "v1.2.3", "01.2.3", "1.2.3-", "1.2.3-01", "1.2.3-a..b", "1.2.3+",
                          "1.2.x", " 1.2.3", "1.2.3 ", "99999999999999999999.0.0"})
    EXPECT_FALSE(parse_semver(bad)) << '"' << bad << '"';
}

TEST(Rfc3339, AcceptsDateTimesAndNamesWhatIsWrong) {
  // Accepted forms include a lowercase "t", a space as the separator, fractional seconds, offsets,
  // the 2024 leap day and second 60.
  for (const char* ok : {"2026-12-16T07:30:00Z", "2026-12-16t07:30:00.123456+01:00", "2024-02-29 23:59:60-08:00"})
    EXPECT_TRUE(parse_rfc3339(ok)) << ok;
  // 2025 is not a leap year, so February 29 is out of range.
  const std::pair<const char*, const char*> bad[] = {
      {"2026-12-16", "premature end of input"},          {"2026-12-16T07:30:00", "premature end of input"},
      {"2026-13-01T00:00:00Z", "input is out of range"}, {"2025-02-29T00:00:00Z", "input is out of range"},
      {"2026-12-16T25:00:00Z", "input is out of range"}, {"2026/12/16T07:30:00Z", "input contains invalid characters"},
      {"2026-12-16T07:30:00Zjunk", "trailing input"},
  };
  for (const auto& [text, message] : bad) {
    const auto r = parse_rfc3339(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), message) << text;
  }
}

TEST(ReleaseManifest, ReadsMembersAndReportsTheExactErrors) {
  auto m = parse_release_manifest(
      R"({"version":"0.8.0","notes":" hi ","pub_date":"2026-12-01T10:00:00Z","url":"https://localhost/a","signature":"c2ln"})");
  // Notes are kept untrimmed here; trimming happens only in update_offer_text.
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->version_text, "0.8.0");
  EXPECT_EQ(m->notes, " hi ");
  EXPECT_EQ(m->download.url, "https://localhost/a");

  const std::pair<const char*, const char*> bad[] = {
      {R"({"version":"0.8.0","signature":"s"})", "the `url` field was not set on the updater response"},
      {R"({"version":"0.8.0","url":"https://localhost/a"})",
       "the `signature` field was not set on the updater response"},
      {R"({"version":"0.8.0","pub_date":"yesterday","url":"u","signature":"s"})",
       "invalid value for `pub_date`: input contains invalid characters"},
  };
  for (const auto& [doc, message] : bad) {
    const auto r = parse_release_manifest(doc);
    ASSERT_FALSE(r) << doc;
    EXPECT_EQ(r.error(), message);
  }
  // A version that is not semver is rejected, and so is a top-level array.
  EXPECT_FALSE(parse_release_manifest(R"({"version":"eight","url":"u","signature":"s"})"));
  EXPECT_FALSE(parse_release_manifest("[]"));
}

// The exact "<target>-<kind>" entry wins, else the plain target entry is used; entries for other
// targets are never chosen.
TEST(ReleaseManifest, PicksThePlatformEntryByPackageKindThenTarget) {
  auto m = parse_release_manifest(R"({"version":"1.0.0","platforms":{
      "linux-x86_64-deb":{"url":"https://localhost/deb","signature":"d"},
      "linux-x86_64":{"url":"https://localhost/any","signature":"a"},
      "linux-aarch64":{"url":"https://localhost/arm","signature":"r"}}})");
  ASSERT_TRUE(m);
  EXPECT_EQ(select_release_download(*m, kUpdateTarget, "deb")->url, "https://localhost/deb");
  EXPECT_EQ(select_release_download(*m, kUpdateTarget, "rpm")->url, "https://localhost/any");
  // An empty package kind goes straight to the plain target entry.
  EXPECT_EQ(select_release_download(*m, kUpdateTarget, "")->url, "https://localhost/any");

  auto only_other =
      parse_release_manifest(R"({"version":"1.0.0","platforms":{"darwin-aarch64":{"url":"u","signature":"s"}}})");
  ASSERT_TRUE(only_other);
  const auto r = select_release_download(*only_other, kUpdateTarget, "appimage");
  ASSERT_FALSE(r);
  // The error lists the platform names tried, in the order they were tried.
  EXPECT_EQ(r.error(),
            "None of the fallback platforms `[\"linux-x86_64-appimage\", \"linux-x86_64\"]` were found in the "
            "response `platforms` object");
}

TEST(UpdateEndpoint, TemplatesArePlainOrPercentEncoded) {
  UpdaterOptions o;
  o.current = {0, 7, 0, ""};
  o.package_kind = "deb";
  // The expected URL shows {{target}} expanding to "linux" and {{arch}} to "x86_64". Braces
  // written as %7B/%7D are expanded too, and a URL without templates comes back unchanged.
  EXPECT_EQ(expand_endpoint("https://localhost/{{target}}/{{arch}}/{{current_version}}?k={{bundle_type}}", o),
            "https://localhost/linux/x86_64/0.7.0?k=deb");
  EXPECT_EQ(expand_endpoint("https://localhost/%7B%7Bcurrent_version%7D%7D/%7B%7Bbundle_type%7D%7D", o),
            "https://localhost/0.7.0/deb");
  EXPECT_EQ(expand_endpoint("https://localhost/desktop/latest.json", o), "https://localhost/desktop/latest.json");
}

TEST(UpdateOfferText, NotesAreTrimmedAndBlankNotesLeaveNoParagraph) {
  // Spaces and newlines are trimmed from both ends of the notes. Notes that are blank after
  // trimming leave no paragraph between the two fixed sentences.
  EXPECT_EQ(update_offer_text({"0.8.0", "  Faster start.\n", "", ""}),
            "Kelvo Music 0.8.0 is ready to install.\n\nFaster start.\n\nIt takes a few seconds and the app reopens "
            "by itself.");
  EXPECT_EQ(update_offer_text({"0.8.0", " \n \n ", "", ""}),
            "Kelvo Music 0.8.0 is ready to install.\n\nIt takes a few seconds and the app reopens by itself.");
}

}  // namespace
}  // namespace kelvo
