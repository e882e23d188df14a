// A private session bus for one test: a dbus-daemon of its own, stopped at the end.
#pragma once

#include <gio/gio.h>

#include <string>

namespace kelvo::test {

class PrivateBus {
 public:
  PrivateBus() : bus_(g_test_dbus_new(G_TEST_DBUS_NONE)) { g_test_dbus_up(bus_); }
  ~PrivateBus() {
    g_test_dbus_down(bus_);
    g_object_unref(bus_);
  }
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  std::string address() const { return g_test_dbus_get_bus_address(bus_); }

  // A client connection of the test's own; the caller unrefs it.
  GDBusConnection* connect() const {
    return g_dbus_connection_new_for_address_sync(
        address().c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
  }

 private:
  GTestDBus* bus_;
};

}  // namespace kelvo::test
