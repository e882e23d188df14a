/*
 * Checks how media control events turn into player work: media_event_command maps each MediaEvent
 * kind to a JSON command or to none, SetPosition converting microseconds to fractional seconds.
 * on_media_control_event acts on Raise only through the app handle published in app_handle_slot,
 * here a RecordingAppHandle that logs each window call as text.
 */
#include "shell/media_event.hpp"

#include <gtest/gtest.h>

#include "server/app_state.hpp"
#include "shell/recording_app_handle.hpp"

namespace kelvo {
namespace {

using Kind = MediaEvent::Kind;

TEST(MediaEventCommand, EachEventAndItsCommand) {
  struct Case {
    Kind kind;
    const char* command;  // nullptr: none queued
  } cases[] = {
      {Kind::Play, R"({"action":"toggle"})"},
      {Kind::Pause, R"({"action":"toggle"})"},
      {Kind::PlayPause, R"({"action":"toggle"})"},
      {Kind::Stop, R"({"action":"toggle"})"},
      {Kind::Next, R"({"action":"next"})"},
      {Kind::Previous, R"({"action":"previous"})"},
      {Kind::Seek, nullptr},
      {Kind::SetVolume, nullptr},
      {Kind::OpenUri, nullptr},
      {Kind::Raise, nullptr},
      {Kind::Quit, nullptr},
  };
  for (const auto& c : cases) {
    MediaEvent e;
    e.kind = c.kind;
    // amount is set for every kind, so a kind that ignores it must still give nothing or its fixed
    // command.
    e.amount = std::chrono::seconds(3);
    auto command = media_event_command(e);
    if (c.command) {
      ASSERT_TRUE(command) << static_cast<int>(c.kind);
      EXPECT_EQ(command->dump(), c.command);
    } else {
      EXPECT_FALSE(command) << static_cast<int>(c.kind);
    }
  }
}

TEST(MediaEventCommand, SetPositionSeeksToSecondsWithTheFraction) {
  MediaEvent e;
  e.kind = Kind::SetPosition;
  // 90 500 000 µs / 1 000 000 = 90.5 s; 1 µs gives 0.000001 and 0 gives 0.0, so value is always
  // written as a double.
  e.amount = std::chrono::microseconds(90'500'000);
  EXPECT_EQ(media_event_command(e)->dump(), R"({"action":"seek","value":90.5})");
  e.amount = std::chrono::microseconds(1);
  EXPECT_EQ(media_event_command(e)->at("value").get<double>(), 0.000001);
  e.amount = std::chrono::microseconds(0);
  EXPECT_EQ(media_event_command(e)->dump(), R"({"action":"seek","value":0.0})");
}

TEST(OnMediaControlEvent, RaiseShowsAndFocusesMainAndQueuesNothing) {
  auto app = std::make_shared<test::RecordingAppHandle>();
  auto state = std::make_unique<AppState>(std::array<HttpClient, 3>{}, HttpClient{}, make_player_status(),
                                          make_channel<PlayerCommand>().first);
  MediaEvent raise;
  raise.kind = Kind::Raise;
  // Before the setup step has published the handle nothing happens.
  on_media_control_event(*state, raise);
  // The handle is published only now; ASSERT_TRUE requires that set succeeds here.
  ASSERT_TRUE(app_handle_slot().set(app));
  on_media_control_event(*state, raise);
  // With no main window, Raise stops after the existence check.
  EXPECT_EQ(app->calls(), std::vector<std::string>{"exists main"});  // no main window yet
  app->add_window("main");
  app->clear();
  on_media_control_event(*state, raise);
  EXPECT_EQ(app->calls(), (std::vector<std::string>{"exists main", "show main", "set_focus main"}));
  app->clear();
  MediaEvent toggle;
  toggle.kind = Kind::PlayPause;
  // Play and pause commands make no window call, so the recorder stays empty.
  on_media_control_event(*state, toggle);
  EXPECT_TRUE(app->calls().empty());
}

}  // namespace
}  // namespace kelvo
