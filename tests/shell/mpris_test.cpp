/*
 * Runs an MprisService on a private D-Bus bus and drives it as a media client would, through
 * synchronous GDBus calls on a second connection. SetUp attaches the service first, with a
 * callback that appends each MediaEvent under mutex_ and wakes changed_, then connects client_.
 * The helpers wrap method calls, property reads with the variant unboxed, polling until published
 * state shows, and waiting for a count of events. Tests cover the fixed properties, metadata order
 * and omissions, the PropertiesChanged signal, the order of events raised by peer requests,
 * introspection, and attach failing without a bus.
 */
#include "shell/mpris.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "shell/private_bus.hpp"

namespace kelvo {
namespace {

constexpr const char* kName = "org.mpris.MediaPlayer2.kelvo_music";
constexpr const char* kPath = "/org/mpris/MediaPlayer2";
constexpr const char* kPlayer = "org.mpris.MediaPlayer2.Player";

class MprisTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // attach gives null on failure; the callback may run on another thread, so it touches events_
    // only under mutex_.
    service_ = MprisService::attach(
        "kelvo_music", "Kelvo Music",
        [this](const MediaEvent& e) {
          std::lock_guard lock(mutex_);
          events_.push_back(e);
          changed_.notify_all();
        },
        bus_.address());
    ASSERT_TRUE(service_);
    client_ = bus_.connect();
    ASSERT_TRUE(client_);
  }
  void TearDown() override {
    // The service is reset before client_ is released; client_ is null if SetUp stopped at the
    // attach assert.
    service_.reset();
    if (client_) g_object_unref(client_);
  }

  GVariant* call(const char* interface, const char* method, GVariant* args = nullptr) {
    GError* error = nullptr;
    // The reply is null on error and the failure is recorded, so callers must check it; the 5000
    // ms timeout keeps a stuck service from hanging the test.
    GVariant* reply = g_dbus_connection_call_sync(client_, kName, kPath, interface, method, args, nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    EXPECT_EQ(error, nullptr) << (error ? error->message : "");
    g_clear_error(&error);
    return reply;
  }
  void call_player(const char* method, GVariant* args = nullptr) {
    // A Player method's reply is not used, so it is dropped at once.
    if (GVariant* r = call(kPlayer, method, args)) g_variant_unref(r);
  }
  // The property's value, unboxed; the caller unrefs it.
  GVariant* get(const char* interface, const char* property) {
    // Properties.Get replies with a single (v); the inner variant is taken out and the reply
    // freed.
    GVariant* reply = call("org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", interface, property));
    if (!reply) return nullptr;
    GVariant* boxed = nullptr;
    g_variant_get(reply, "(v)", &boxed);
    g_variant_unref(reply);
    return boxed;
  }
  std::string get_string(const char* interface, const char* property) {
    GVariant* v = get(interface, property);
    // A missing property reads as "", so comparisons fail instead of crashing.
    std::string s = v ? g_variant_get_string(v, nullptr) : "";
    if (v) g_variant_unref(v);
    return s;
  }
  // Polls a property until it matches: publications reach the service thread asynchronously.
  bool wait_for_string(const char* property, const std::string& want) {
    // 500 tries 10 ms apart: about 5 s at most.
    for (int i = 0; i < 500; ++i) {
      if (get_string(kPlayer, property) == want) return true;
      g_usleep(10'000);
    }
    return false;
  }
  std::vector<MediaEvent> wait_events(std::size_t n) {
    std::unique_lock lock(mutex_);
    // Returns after 10 s even with fewer than n events, so callers assert the count; the copy is
    // taken while the lock is held.
    changed_.wait_for(lock, std::chrono::seconds(10), [&] { return events_.size() >= n; });
    return events_;
  }

  test::PrivateBus bus_;
  std::unique_ptr<MprisService> service_;
  GDBusConnection* client_ = nullptr;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<MediaEvent> events_;  // guarded by mutex_
};

TEST_F(MprisTest, FixedPropertiesAndNothingPublishedYet) {
  EXPECT_EQ(get_string("org.mpris.MediaPlayer2", "Identity"), "Kelvo Music");
  // With nothing published, PlaybackStatus reads Stopped.
  EXPECT_EQ(get_string(kPlayer, "PlaybackStatus"), "Stopped");
  GVariant* all = call("org.freedesktop.DBus.Properties", "GetAll", g_variant_new("(s)", kPlayer));
  ASSERT_TRUE(all);
  GVariant* props = g_variant_get_child_value(all, 0);
  GVariantDict dict;
  g_variant_dict_init(&dict, props);
  // Each capability flag must be present and true, and each rate exactly 1.0.
  for (const char* b : {"CanGoNext", "CanGoPrevious", "CanPlay", "CanPause", "CanSeek", "CanControl"}) {
    gboolean value = FALSE;
    EXPECT_TRUE(g_variant_dict_lookup(&dict, b, "b", &value) && value) << b;
  }
  for (const char* d : {"Rate", "MinimumRate", "MaximumRate"}) {
    double value = 0;
    EXPECT_TRUE(g_variant_dict_lookup(&dict, d, "d", &value) && value == 1.0) << d;
  }
  GVariant* metadata = g_variant_dict_lookup_value(&dict, "Metadata", G_VARIANT_TYPE("a{sv}"));
  ASSERT_TRUE(metadata);
  // Before any track, Metadata is an empty a{sv}.
  EXPECT_EQ(g_variant_n_children(metadata), 0u);
  g_variant_unref(metadata);
  g_variant_dict_clear(&dict);
  g_variant_unref(props);
  g_variant_unref(all);

  GVariant* root = call("org.freedesktop.DBus.Properties", "GetAll", g_variant_new("(s)", "org.mpris.MediaPlayer2"));
  ASSERT_TRUE(root);
  gchar* text = g_variant_print(root, FALSE);
  // Printed without type annotations, the root properties come in this order, the empty arrays
  // tagged @as.
  EXPECT_STREQ(text,
               "({'Identity': <'Kelvo Music'>, 'CanQuit': <true>, 'CanRaise': <true>, 'HasTrackList': <false>, "
               "'SupportedUriSchemes': <@as []>, 'SupportedMimeTypes': <@as []>},)");
  g_free(text);
  g_variant_unref(root);
}

TEST_F(MprisTest, MetadataKeepsItsOrderAndLeavesOutWhatWasNotGiven) {
  MediaTrackInfo track;
  track.title = "Night Drive";
  track.artist = "The Lamps";
  track.album = "Roads";
  track.cover_url = "http://127.0.0.1:17600/art/1.jpg";
  // 215 500 ms must become mpris:length 215 500 000 µs, and the 12 250 ms position 12 250 000 µs.
  track.duration = std::chrono::milliseconds(215'500);
  service_->publish_track(track);
  MediaPlaybackState playing;
  playing.kind = MediaPlaybackState::Kind::Playing;
  playing.position = std::chrono::milliseconds(12'250);
  service_->publish_playback(playing);
  // Seeing Playing shows the publications have landed before Metadata is read.
  ASSERT_TRUE(wait_for_string("PlaybackStatus", "Playing"));

  GVariant* metadata = get(kPlayer, "Metadata");
  gchar* text = g_variant_print(metadata, TRUE);
  // Keys keep this order: trackid, length, artUrl, title, artist as a one-item list, album.
  EXPECT_STREQ(text,
               "{'mpris:trackid': <objectpath '/'>, 'mpris:length': <int64 215500000>, "
               "'mpris:artUrl': <'http://127.0.0.1:17600/art/1.jpg'>, 'xesam:title': <'Night Drive'>, "
               "'xesam:artist': <['The Lamps']>, 'xesam:album': <'Roads'>}");
  g_free(text);
  g_variant_unref(metadata);
  GVariant* position = get(kPlayer, "Position");
  EXPECT_EQ(g_variant_get_int64(position), 12'250'000);
  g_variant_unref(position);

  // A track without duration or artist: only what was given, the track id always.
  MediaTrackInfo bare;
  bare.title = "Only a title";
  service_->publish_track(bare);
  // A default MediaPlaybackState must read as Paused.
  service_->publish_playback({});  // paused, position kept
  ASSERT_TRUE(wait_for_string("PlaybackStatus", "Paused"));
  metadata = get(kPlayer, "Metadata");
  text = g_variant_print(metadata, FALSE);
  // Only the track id and the title remain; no length, art, artist or album keys appear.
  EXPECT_STREQ(text, "{'mpris:trackid': <objectpath '/'>, 'xesam:title': <'Only a title'>}");
  g_free(text);
  g_variant_unref(metadata);
}

// Records each signal as its name followed by its printed parameters, into the vector passed as
// user data.
void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GVariant* params,
               gpointer data) {
  auto* seen = static_cast<std::vector<std::string>*>(data);
  gchar* text = g_variant_print(params, FALSE);
  seen->push_back(std::string(name) + " " + text);
  g_free(text);
}

TEST_F(MprisTest, PublishingAnnouncesTheChange) {
  // A fresh context pushed as thread default makes the subscription's callbacks wait until this
  // test iterates it below.
  GMainContext* ctx = g_main_context_new();
  g_main_context_push_thread_default(ctx);
  std::vector<std::string> seen;
  const guint id =
      g_dbus_connection_signal_subscribe(client_, nullptr, "org.freedesktop.DBus.Properties", "PropertiesChanged",
                                         kPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_signal, &seen, nullptr);
  // The subscription is in place once a round trip to the bus has been made.
  g_variant_unref(call("org.freedesktop.DBus.Peer", "Ping"));
  MediaPlaybackState playing;
  playing.kind = MediaPlaybackState::Kind::Playing;
  playing.position = std::chrono::seconds(3);
  service_->publish_playback(playing);
  // Iterating without blocking, up to 500 times 10 ms apart, dispatches the signal on this thread;
  // the loop stops at the first one.
  for (int i = 0; i < 500 && seen.empty(); ++i) {
    g_main_context_iteration(ctx, FALSE);
    g_usleep(10'000);
  }
  g_dbus_connection_signal_unsubscribe(client_, id);
  g_main_context_pop_thread_default(ctx);
  g_main_context_unref(ctx);
  // Exactly one PropertiesChanged must carry both PlaybackStatus and Position, 3 s as 3 000 000
  // µs, with no invalidated names.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0],
            "PropertiesChanged ('org.mpris.MediaPlayer2.Player', {'PlaybackStatus': <'Playing'>, "
            "'Position': <int64 3000000>}, [])");
}

TEST_F(MprisTest, PeerRequestsRaiseEventsInOrder) {
  using Kind = MediaEvent::Kind;
  call_player("PlayPause");
  call_player("PlayPause");
  call_player("Next");
  call_player("Previous");
  call_player("Play");
  call_player("Pause");
  call_player("Stop");
  // 90 500 000 µs is 90.5 s into the track.
  call_player("SetPosition", g_variant_new("(ox)", "/", gint64{90'500'000}));
  // This request raises no event, so the 14 requests give 13 events.
  call_player("SetPosition", g_variant_new("(ox)", "/", gint64{-5}));  // before the start: ignored
  // A backward seek must give forward false and the offset's magnitude, 2 000 000 µs.
  call_player("Seek", g_variant_new("(x)", gint64{-2'000'000}));
  call_player("OpenUri", g_variant_new("(s)", "file:///x.mp3"));
  if (GVariant* r = call("org.mpris.MediaPlayer2", "Raise")) g_variant_unref(r);
  if (GVariant* r = call("org.mpris.MediaPlayer2", "Quit")) g_variant_unref(r);
  // Writing Volume through Properties.Set must raise SetVolume, the last of the events.
  GVariant* set = call("org.freedesktop.DBus.Properties", "Set",
                       g_variant_new("(ssv)", kPlayer, "Volume", g_variant_new_double(0.25)));
  if (set) g_variant_unref(set);

  // The callback can run after the reply has come back, so the test waits for all 13 before
  // checking.
  auto events = wait_events(13);
  ASSERT_EQ(events.size(), 13u);
  const Kind want[] = {Kind::PlayPause, Kind::PlayPause, Kind::Next,        Kind::Previous, Kind::Play,
                       Kind::Pause,     Kind::Stop,      Kind::SetPosition, Kind::Seek,     Kind::OpenUri,
                       Kind::Raise,     Kind::Quit,      Kind::SetVolume};
  for (std::size_t i = 0; i < 13; ++i) EXPECT_EQ(events[i].kind, want[i]) << i;
  // Index 7 is the kept SetPosition, 8 the Seek, 9 OpenUri and 12 the Volume write.
  EXPECT_EQ(events[7].amount, std::chrono::microseconds(90'500'000));
  EXPECT_FALSE(events[8].forward);
  EXPECT_EQ(events[8].amount, std::chrono::microseconds(2'000'000));
  EXPECT_EQ(events[9].uri, "file:///x.mp3");
  EXPECT_EQ(events[12].volume, 0.25);
}

TEST_F(MprisTest, IntrospectionListsEveryMember) {
  GVariant* reply = call("org.freedesktop.DBus.Introspectable", "Introspect");
  ASSERT_TRUE(reply);
  const gchar* xml = nullptr;
  // "&s" borrows the string from reply, so reply is unref'd only after node is parsed and checked.
  g_variant_get(reply, "(&s)", &xml);
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr);
  ASSERT_TRUE(node);
  GDBusInterfaceInfo* root = g_dbus_node_info_lookup_interface(node, "org.mpris.MediaPlayer2");
  GDBusInterfaceInfo* player = g_dbus_node_info_lookup_interface(node, kPlayer);
  ASSERT_TRUE(root && player);
  for (const char* m : {"Raise", "Quit"}) EXPECT_TRUE(g_dbus_interface_info_lookup_method(root, m)) << m;
  for (const char* p : {"Identity", "CanQuit", "CanRaise", "HasTrackList", "SupportedUriSchemes", "SupportedMimeTypes"})
    EXPECT_TRUE(g_dbus_interface_info_lookup_property(root, p)) << p;
  for (const char* m : {"Next", "Previous", "Pause", "PlayPause", "Stop", "Play", "Seek", "SetPosition", "OpenUri"})
    EXPECT_TRUE(g_dbus_interface_info_lookup_method(player, m)) << m;
  // Seeked is the only signal checked on the Player interface.
  EXPECT_TRUE(g_dbus_interface_info_lookup_signal(player, "Seeked"));
  for (const char* p : {"PlaybackStatus", "Position", "Metadata", "Volume", "Rate", "MinimumRate", "MaximumRate",
                        "CanGoNext", "CanGoPrevious", "CanPlay", "CanPause", "CanSeek", "CanControl"})
    EXPECT_TRUE(g_dbus_interface_info_lookup_property(player, p)) << p;
  g_dbus_node_info_unref(node);
  g_variant_unref(reply);
}

TEST(MprisAttach, WithoutABusThereIsNoService) {
  // With a socket path that does not exist there is no bus to reach, so attach must return null;
  // no callback is needed for that.
  EXPECT_FALSE(MprisService::attach("kelvo_music", "Kelvo Music", nullptr, "unix:path=/nonexistent/kelvo-bus"));
}

}  // namespace
}  // namespace kelvo
