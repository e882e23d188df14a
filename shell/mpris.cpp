/*
 * Publishes the program as an MPRIS media player on a D-Bus connection of its own and turns the
 * calls peers make there into MediaEvents for one handler. attach opens the connection on a
 * ServiceThread, registers both interfaces of the introspection XML at one object path with a
 * single vtable whose user data is the Impl, and asks for the bus name; if any of these fails, no
 * service is returned. Method calls and property reads and writes run on that thread.
 * publish_track and publish_playback post jobs to it that replace the cached metadata, status and
 * position on_get reports, and announce each change with PropertiesChanged.
 */
#include "shell/mpris.hpp"

#include <gio/gio.h>

#include "shell/gdbus_util.hpp"

namespace kelvo {
namespace {

constexpr const char* kObjectPath = "/org/mpris/MediaPlayer2";
constexpr const char* kRootInterface = "org.mpris.MediaPlayer2";
constexpr const char* kPlayerInterface = "org.mpris.MediaPlayer2.Player";
// Passed as the flags of the bus-name request.
constexpr guint32 kReplaceExisting = 2;

// The root interface must stay first and the player second: attach registers node->interfaces[0]
// and [1], and on_call and on_get treat any interface that is not the root as the player.
constexpr const char* kIntrospection = R"XML(<node>
  <interface name="org.mpris.MediaPlayer2">
    <method name="Raise"/>
    <method name="Quit"/>
    <property name="Identity" type="s" access="read"/>
    <property name="CanQuit" type="b" access="read"/>
    <property name="CanRaise" type="b" access="read"/>
    <property name="HasTrackList" type="b" access="read"/>
    <property name="SupportedUriSchemes" type="as" access="read"/>
    <property name="SupportedMimeTypes" type="as" access="read"/>
  </interface>
  <interface name="org.mpris.MediaPlayer2.Player">
    <method name="Next"/>
    <method name="Previous"/>
    <method name="Pause"/>
    <method name="PlayPause"/>
    <method name="Stop"/>
    <method name="Play"/>
    <method name="Seek">
      <arg name="Offset" type="x" direction="in"/>
    </method>
    <method name="SetPosition">
      <arg name="TrackId" type="o" direction="in"/>
      <arg name="Position" type="x" direction="in"/>
    </method>
    <method name="OpenUri">
      <arg name="Uri" type="s" direction="in"/>
    </method>
    <signal name="Seeked">
      <arg name="Position" type="x"/>
    </signal>
    <property name="PlaybackStatus" type="s" access="read"/>
    <property name="Position" type="x" access="read"/>
    <property name="Metadata" type="a{sv}" access="read"/>
    <property name="Volume" type="d" access="readwrite"/>
    <property name="Rate" type="d" access="read"/>
    <property name="MinimumRate" type="d" access="read"/>
    <property name="MaximumRate" type="d" access="read"/>
    <property name="CanGoNext" type="b" access="read"/>
    <property name="CanGoPrevious" type="b" access="read"/>
    <property name="CanPlay" type="b" access="read"/>
    <property name="CanPause" type="b" access="read"/>
    <property name="CanSeek" type="b" access="read"/>
    <property name="CanControl" type="b" access="read"/>
  </interface>
</node>)XML";

// Truncates toward zero: 1,999 ns gives 1 µs.
gint64 to_micros(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::microseconds>(d).count();
}

// Each optional field is added only when it is present; the track id is always "/". The result is
// a full reference that the caller owns.
GVariant* metadata_of(const MediaTrackInfo& t) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&b, "{sv}", "mpris:trackid", g_variant_new_object_path("/"));
  if (t.duration) g_variant_builder_add(&b, "{sv}", "mpris:length", g_variant_new_int64(to_micros(*t.duration)));
  if (t.cover_url) g_variant_builder_add(&b, "{sv}", "mpris:artUrl", g_variant_new_string(t.cover_url->c_str()));
  if (t.title) g_variant_builder_add(&b, "{sv}", "xesam:title", g_variant_new_string(t.title->c_str()));
  if (t.artist) {
    // The artist list has one entry: the single artist string, with a null end marker.
    const gchar* artists[] = {t.artist->c_str(), nullptr};
    g_variant_builder_add(&b, "{sv}", "xesam:artist", g_variant_new_strv(artists, 1));
  }
  if (t.album) g_variant_builder_add(&b, "{sv}", "xesam:album", g_variant_new_string(t.album->c_str()));
  // Sinking the floating result lets Impl hold it and hand out extra references from on_get.
  return g_variant_ref_sink(g_variant_builder_end(&b));
}

// The same ownership as metadata_of, so the first publish_track and the destructor can unref it
// like any later value.
GVariant* empty_metadata() {
  return g_variant_ref_sink(g_variant_new("a{sv}", nullptr));
}

// Both URI schemes and MIME types are reported as an empty string array.
GVariant* no_strings() {
  return g_variant_new_strv(nullptr, 0);
}

// A string with bytes that are not UTF-8 replaced: D-Bus refuses anything else.
std::optional<std::string> valid_utf8(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  gchar* valid = g_utf8_make_valid(s->c_str(), static_cast<gssize>(s->size()));
  // Built from a C string, so the copy ends at the first NUL byte, if there is one.
  std::string out = valid;
  g_free(valid);
  return out;
}

}  // namespace

struct MprisService::Impl {
  MediaEventHandler handler;
  std::string identity;
  GDBusConnection* connection = nullptr;
  // One id per interface, in XML order; 0 means not registered, and the destructor skips it.
  guint registrations[2] = {0, 0};
  // Service thread only:
  GVariant* metadata = nullptr;
  std::string status = "Stopped";
  gint64 position_us = 0;
  std::unique_ptr<ServiceThread> thread;  // last: stopped before the rest goes

  // The thread goes first, so no call or posted job can reach the connection or metadata while
  // they are released.
  ~Impl() {
    thread.reset();
    if (connection) {
      for (guint id : registrations) {
        if (id) g_dbus_connection_unregister_object(connection, id);
      }
      g_dbus_connection_close_sync(connection, nullptr, nullptr);
      g_object_unref(connection);
    }
    if (metadata) g_variant_unref(metadata);
  }

  // With an empty handler the event is dropped, but the peer still gets its reply.
  void raise(MediaEvent event) {
    if (handler) handler(event);
  }

  void properties_changed(const char* interface, GVariantBuilder* changed) {
    // The builder is ended and consumed here; the list of invalidated properties is left empty.
    GVariant* args = g_variant_new("(sa{sv}as)", interface, changed, nullptr);
    // A null destination broadcasts the signal to every listener.
    g_dbus_connection_emit_signal(connection, nullptr, kObjectPath, "org.freedesktop.DBus.Properties",
                                  "PropertiesChanged", args, nullptr);
  }

  // The event is built from the interface and method name; a call that maps to no kind gets an
  // unknown-method error.
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar* interface, const gchar* method,
                      GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    using Kind = MediaEvent::Kind;
    MediaEvent event;
    const std::string m = method;
    bool known = true;
    if (g_strcmp0(interface, kRootInterface) == 0) {
      if (m == "Raise")
        event.kind = Kind::Raise;
      else if (m == "Quit")
        event.kind = Kind::Quit;
      else
        known = false;
    } else if (m == "Next")
      event.kind = Kind::Next;
    else if (m == "Previous")
      event.kind = Kind::Previous;
    else if (m == "Pause")
      event.kind = Kind::Pause;
    else if (m == "PlayPause")
      event.kind = Kind::PlayPause;
    else if (m == "Stop")
      event.kind = Kind::Stop;
    else if (m == "Play")
      event.kind = Kind::Play;
    else if (m == "Seek") {
      // Worked case: an offset of -5,000,000 gives forward false and an amount of 5,000,000 µs.
      gint64 offset = 0;
      g_variant_get(params, "(x)", &offset);
      event.kind = Kind::Seek;
      event.forward = offset >= 0;
      // The magnitude of the most negative offset does not fit; it is cut to the largest that does.
      event.amount = std::chrono::microseconds(offset >= 0 ? offset : offset == G_MININT64 ? G_MAXINT64 : -offset);
    } else if (m == "SetPosition") {
      const gchar* track = nullptr;
      gint64 position = 0;
      // The track id is borrowed, not copied, and never used: any track id is accepted.
      g_variant_get(params, "(&ox)", &track, &position);
      // A position before the start is no position; such a call is ignored.
      if (position < 0) {
        // The ignored call is still answered with success.
        g_dbus_method_invocation_return_value(invocation, nullptr);
        return;
      }
      event.kind = Kind::SetPosition;
      event.amount = std::chrono::microseconds(position);
    } else if (m == "OpenUri") {
      const gchar* uri = nullptr;
      g_variant_get(params, "(&s)", &uri);
      event.kind = Kind::OpenUri;
      event.uri = uri ? uri : "";
    } else {
      known = false;
    }
    if (!known) {
      g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "no such method");
      return;
    }
    // The handler runs on this thread, before the reply is sent.
    self->raise(event);
    g_dbus_method_invocation_return_value(invocation, nullptr);
    // Seeked is sent after the reply and carries the cached position_us.
    if (event.kind == Kind::Seek) {
      // Nothing moves on a relative seek, so the position the peer learns is the one known.
      g_dbus_connection_emit_signal(self->connection, nullptr, kObjectPath, kPlayerInterface, "Seeked",
                                    g_variant_new("(x)", self->position_us), nullptr);
    }
  }

  // Every value returned is new, except Metadata, which is an added reference to the cached
  // variant. Names not listed get an unknown-property error.
  static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar* interface, const gchar* name,
                          GError** error, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const std::string p = name;
    if (g_strcmp0(interface, kRootInterface) == 0) {
      if (p == "Identity") return g_variant_new_string(self->identity.c_str());
      if (p == "CanQuit" || p == "CanRaise") return g_variant_new_boolean(TRUE);
      if (p == "HasTrackList") return g_variant_new_boolean(FALSE);
      if (p == "SupportedUriSchemes" || p == "SupportedMimeTypes") return no_strings();
    } else {
      if (p == "PlaybackStatus") return g_variant_new_string(self->status.c_str());
      if (p == "Position") return g_variant_new_int64(self->position_us);
      if (p == "Metadata") return g_variant_ref(self->metadata);
      // These are fixed at 1.0 whatever SetVolume was given; the capability flags below are always
      // true.
      if (p == "Volume" || p == "Rate" || p == "MinimumRate" || p == "MaximumRate") return g_variant_new_double(1.0);
      if (p == "CanGoNext" || p == "CanGoPrevious" || p == "CanPlay" || p == "CanPause" || p == "CanSeek" ||
          p == "CanControl")
        return g_variant_new_boolean(TRUE);
    }
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no such property");
    return nullptr;
  }

  static gboolean on_set(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GVariant* value,
                         GError** error, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // Volume is the only writable property, and it must arrive as a double.
    if (g_strcmp0(name, "Volume") != 0 || !g_variant_is_of_type(value, G_VARIANT_TYPE_DOUBLE)) {
      g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_PROPERTY_READ_ONLY, "read-only property");
      return FALSE;
    }
    MediaEvent event;
    event.kind = MediaEvent::Kind::SetVolume;
    // Passed to the handler exactly as received, without clamping; the value is not stored here.
    event.volume = g_variant_get_double(value);
    self->raise(event);
    return TRUE;
  }
};

// The bus name is the MPRIS prefix followed by name_suffix.
std::unique_ptr<MprisService> MprisService::attach(const std::string& name_suffix, const std::string& identity,
                                                   MediaEventHandler handler, const std::string& bus_address) {
  auto impl = std::make_shared<Impl>();
  impl->handler = std::move(handler);
  impl->identity = identity;
  impl->metadata = empty_metadata();
  // The start job and the vtable get this raw pointer; the Impl outlives both because the thread
  // is stopped first in its destructor.
  Impl* raw = impl.get();
  const std::string name = "org.mpris.MediaPlayer2." + name_suffix;
  // name and bus_address are captured by reference, so they stay valid only while attach runs.
  impl->thread = ServiceThread::start([raw, &name, &bus_address] {
    raw->connection = open_private_bus(bus_address);
    if (!raw->connection) return false;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    // Static and shared by every instance; each registration tells its instances apart by the user
    // data it carries.
    static const GDBusInterfaceVTable vtable{&Impl::on_call, &Impl::on_get, &Impl::on_set, {}};
    for (int i = 0; i < 2; ++i) {
      raw->registrations[i] = g_dbus_connection_register_object(raw->connection, kObjectPath, node->interfaces[i],
                                                                &vtable, raw, nullptr, nullptr);
    }
    g_dbus_node_info_unref(node);
    // If only one interface registered, the failure still leaves that id in registrations for the
    // destructor to undo.
    if (!raw->registrations[0] || !raw->registrations[1]) return false;
    // Whether the bus makes us the owner or puts us in its queue is not acted upon.
    return request_bus_name(raw->connection, name, kReplaceExisting) != 0;
  });
  // On failure, impl is dropped here and its destructor unregisters and closes whatever the start
  // job managed to set up.
  if (!impl->thread) return nullptr;
  return std::unique_ptr<MprisService>(new MprisService(std::move(impl)));
}

MprisService::~MprisService() = default;

bool MprisService::publish_track(const MediaTrackInfo& track) {
  // The strings are cleaned on the caller's thread; the posted job gets the copy moved in.
  MediaTrackInfo copy = track;
  copy.title = valid_utf8(track.title);
  copy.album = valid_utf8(track.album);
  copy.artist = valid_utf8(track.artist);
  copy.cover_url = valid_utf8(track.cover_url);
  // The thread is stopped before the rest of Impl goes, so the job may hold a plain pointer.
  impl_->thread->post([self = impl_.get(), copy = std::move(copy)] {
    // The old metadata is released before it is replaced, so only the latest one is held.
    if (self->metadata) g_variant_unref(self->metadata);
    self->metadata = metadata_of(copy);
    GVariantBuilder changed;
    g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
    // Only Metadata is announced; status and position are left as they were.
    g_variant_builder_add(&changed, "{sv}", "Metadata", self->metadata);
    self->properties_changed(kPlayerInterface, &changed);
  });
  // Always true: posting the job is not checked.
  return true;
}

bool MprisService::publish_playback(const MediaPlaybackState& state) {
  impl_->thread->post([self = impl_.get(), state] {
    // Every state other than Playing is reported as Paused.
    self->status = state.kind == MediaPlaybackState::Kind::Playing ? "Playing" : "Paused";
    // Without a position in the state, the last known one is kept and sent again.
    if (state.position) self->position_us = to_micros(*state.position);
    GVariantBuilder changed;
    g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&changed, "{sv}", "PlaybackStatus", g_variant_new_string(self->status.c_str()));
    g_variant_builder_add(&changed, "{sv}", "Position", g_variant_new_int64(self->position_us));
    self->properties_changed(kPlayerInterface, &changed);
  });
  return true;
}

}  // namespace kelvo
