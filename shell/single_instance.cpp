/*
 * Keeps one running copy of the program per session bus. start() opens a private connection on a
 * service thread, serves the object, and asks for the name without queueing; the answer becomes
 * the guard's Outcome. A later start finds the name taken and packs its arguments and working
 * directory with own_arguments and own_working_directory. call_running_instance sends them, and
 * the owner's on_call hands them to the callback.
 */
#include "shell/single_instance.hpp"

#include <unistd.h>

#include <fstream>
#include <iterator>

#include "shell/gdbus_util.hpp"

namespace kelvo {
namespace {

constexpr const char* kIntrospection = R"XML(<node>
  <interface name="org.SingleInstance.DBus">
    <method name="ExecuteCallback">
      <arg name="argv" type="as" direction="in"/>
      <arg name="cwd" type="s" direction="in"/>
    </method>
  </interface>
</node>)XML";

// These are the D-Bus RequestName flag that fails at once instead of queueing, and that request's
// replies: primary owner, already owner, and exists (held by another connection).
constexpr guint32 kDoNotQueue = 4;
constexpr guint32 kPrimaryOwner = 1;
constexpr guint32 kAlreadyOwner = 4;
constexpr guint32 kExists = 3;

}  // namespace

struct SingleInstanceGuard::Impl {
  std::string name, path;
  SecondInstanceCallback callback;
  GDBusConnection* connection = nullptr;  // guard thread's; thread-safe GObject
  guint registration = 0;
  bool owns_name = false;
  std::unique_ptr<ServiceThread> thread;  // last: stopped before the rest goes

  ~Impl() {
    // The thread goes first, so no call can reach on_call while the object is unregistered and the
    // connection closed.
    thread.reset();
    if (connection) {
      if (registration) g_dbus_connection_unregister_object(connection, registration);
      g_dbus_connection_close_sync(connection, nullptr, nullptr);
      g_object_unref(connection);
    }
  }

  // This runs on the guard's thread for each incoming call. The reply is sent only after the
  // callback returns, so the caller's call_running_instance waits for the callback to finish.
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (g_strcmp0(method, "ExecuteCallback") != 0) {
      g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "no such method");
      return;
    }
    GVariantIter* iter = nullptr;
    const gchar* cwd = nullptr;
    // The &s form borrows the string from `parameters`, so it is copied into `dir` before the
    // callback takes it; the iterator must be freed by hand.
    g_variant_get(parameters, "(as&s)", &iter, &cwd);
    std::vector<std::string> args;
    const gchar* arg = nullptr;
    while (g_variant_iter_next(iter, "&s", &arg)) args.emplace_back(arg);
    g_variant_iter_free(iter);
    std::string dir = cwd ? cwd : "";
    if (self->callback) self->callback(std::move(args), std::move(dir));
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
};

std::string single_instance_name(const std::string& app_id) {
  return app_id + ".SingleInstance";
}

// Object path elements may hold only letters, digits and '_'. For example, "a-b.c.SingleInstance"
// becomes "/a_b/c/SingleInstance".
std::string single_instance_path(const std::string& name) {
  std::string path = "/" + name;
  for (char& c : path) {
    if (c == '.') c = '/';
  }
  for (char& c : path) {
    if (c == '-') c = '_';
  }
  return path;
}

SingleInstanceGuard::SingleInstanceGuard(std::shared_ptr<Impl> impl, Outcome outcome)
    : impl_(std::move(impl)), outcome_(outcome) {}

SingleInstanceGuard::~SingleInstanceGuard() = default;

std::unique_ptr<SingleInstanceGuard> SingleInstanceGuard::start(const std::string& app_id,
                                                                SecondInstanceCallback callback,
                                                                const std::string& bus_address) {
  auto impl = std::make_shared<Impl>();
  impl->name = single_instance_name(app_id);
  impl->path = single_instance_path(impl->name);
  impl->callback = std::move(callback);
  // This stays Unavailable unless the service thread gets an answer to the name request. It is
  // read through the captured reference once ServiceThread::start has returned.
  Outcome outcome = Outcome::Unavailable;
  Impl* raw = impl.get();
  impl->thread = ServiceThread::start([raw, &outcome, &bus_address] {
    raw->connection = open_private_bus(bus_address);
    if (!raw->connection) return false;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    static const GDBusInterfaceVTable vtable{&Impl::on_call, nullptr, nullptr, {}};
    raw->registration = g_dbus_connection_register_object(raw->connection, raw->path.c_str(), node->interfaces[0],
                                                          &vtable, raw, nullptr, nullptr);
    g_dbus_node_info_unref(node);
    if (!raw->registration) return false;
    const guint32 answer = request_bus_name(raw->connection, raw->name, kDoNotQueue);
    if (answer == kPrimaryOwner || answer == kAlreadyOwner) {
      raw->owns_name = true;
      outcome = Outcome::Owner;
      return true;
    }
    // Any other answer, such as a failed request, leaves the outcome Unavailable.
    if (answer == kExists) outcome = Outcome::Taken;
    return false;
  });
  return std::unique_ptr<SingleInstanceGuard>(new SingleInstanceGuard(std::move(impl), outcome));
}

void SingleInstanceGuard::release() {
  // owns_name is cleared before the request, so a repeat call stops at this check.
  if (!impl_->owns_name || !impl_->connection) return;
  impl_->owns_name = false;
  release_bus_name(impl_->connection, impl_->name);
}

bool call_running_instance(const std::string& app_id, const std::vector<std::string>& args, const std::string& cwd,
                           const std::string& bus_address) {
  GDBusConnection* connection = open_private_bus(bus_address);
  if (!connection) return false;
  const std::string name = single_instance_name(app_id);
  GVariantBuilder argv;
  g_variant_builder_init(&argv, G_VARIANT_TYPE("as"));
  for (const auto& a : args) {
    // D-Bus strings must be UTF-8; an argument that is not is passed with its bad bytes replaced.
    gchar* valid = g_utf8_make_valid(a.c_str(), static_cast<gssize>(a.size()));
    g_variant_builder_add(&argv, "s", valid);
    g_free(valid);
  }
  GError* error = nullptr;
  // NO_AUTO_START keeps the bus from launching a service for the name, so with no instance running
  // the call just fails. Only the presence of a reply counts.
  GVariant* reply = g_dbus_connection_call_sync(
      connection, name.c_str(), single_instance_path(name).c_str(), kSingleInstanceInterface, "ExecuteCallback",
      g_variant_new("(ass)", &argv, cwd.c_str()), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, &error);
  const bool ok = reply != nullptr;
  if (reply) g_variant_unref(reply);
  g_clear_error(&error);
  g_dbus_connection_close_sync(connection, nullptr, nullptr);
  g_object_unref(connection);
  return ok;
}

// The file holds each argument ended by a NUL: "kelvo\0--x\0\0y\0" gives {"kelvo", "--x", "",
// "y"}. An unreadable file gives no arguments.
std::vector<std::string> own_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < raw.size()) {
    std::size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    args.emplace_back(raw.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

std::string own_working_directory() {
  std::string buffer(4096, '\0');
  // The buffer doubles from 4096 while getcwd reports ERANGE. After the 2 MiB attempt fails, or on
  // any other error, the result is empty.
  while (!getcwd(buffer.data(), buffer.size())) {
    if (errno != ERANGE || buffer.size() > (1u << 20)) return {};
    buffer.resize(buffer.size() * 2);
  }
  // This trims the NUL padding. A path that is not UTF-8 is dropped because it travels as a D-Bus
  // string.
  buffer.resize(std::char_traits<char>::length(buffer.c_str()));
  return g_utf8_validate(buffer.c_str(), static_cast<gssize>(buffer.size()), nullptr) ? buffer : std::string();
}

}  // namespace kelvo
