// setEventHandler: one installation per handler field, empty handlers count as none.
#include "event_handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "fatal_report.h"
#include "tuifi.h"

namespace kiv::dvcprx::tarv {
namespace {

using kiv::iface::tuifi::ConnectionMode;
using kiv::iface::tuifi::ConnectionStatus;
using kiv::iface::tuifi::StartupCode;
using kiv::iface::tuifi::StartupValue;

// The expected file is the header, because __FILE__ expands where setEventHandler is written, not
// where a test calls it.
const auto kAlreadySubscribed = kiv::testing::IsFatalReport(
    "TARV", "event_handler.h", "kiv::dvcprx::tarv::setEventHandler", "Already subscribed");

// A second installation into a filled field, once for each handler signature in use.
template <typename S>
void installTwice() {
  std::function<S> slot;
  // The generic lambda fits every S. The explicit std::function<S> is needed because S cannot be
  // deduced from a bare lambda.
  setEventHandler(slot, std::function<S>([](auto...) {}));
  // The slot now holds a callable, so this call takes the fatal branch.
  setEventHandler(slot, std::function<S>([](auto...) {}));
}

TEST(SetEventHandlerTest, SecondInstallationIsFatalForEverySignature) {
  const std::pair<const char*, void (*)()> rows[] = {
      {"ConnectionMode", &installTwice<void(ConnectionMode)>},
      {"ConnectionStatus", &installTwice<void(ConnectionStatus)>},
      {"no value", &installTwice<void()>},
      {"8-bit value", &installTwice<void(StartupValue)>},
      {"code and text", &installTwice<void(StartupCode, const std::string&)>},
  };
  for (const auto& [name, statement] : rows) {
    SCOPED_TRACE(name);
    // The statement runs in a child process, so its death leaves this loop free to go on to the
    // next row.
    EXPECT_DEATH(statement(), kAlreadySubscribed);
  }
}

TEST(SetEventHandlerTest, InstallsTheHandlerIntoTheSlot) {
  std::function<void(StartupCode, const std::string&)> slot;
  std::string seen;
  setEventHandler(slot, std::function<void(StartupCode, const std::string&)>(
                            [&](StartupCode code, const std::string& text) {
                              seen = std::to_string(code) + " " + text;
                            }));
  // Stops the test here if the slot is empty, since calling an empty std::function throws
  // std::bad_function_call.
  ASSERT_TRUE(slot);
  // Both arguments must pass through unchanged: 6 and "text" are joined to "6 text".
  slot(6, "text");
  EXPECT_EQ(seen, "6 text");
}

TEST(SetEventHandlerTest, EmptyHandlerLeavesTheSlotEmptyAndALaterOneIsAccepted) {
  std::function<void(StartupValue)> slot;
  setEventHandler(slot, std::function<void(StartupValue)>());
  EXPECT_FALSE(slot);
  // A repeated empty installation is accepted too, as the check looks at whether the slot holds a
  // callable, not at how often it was called.
  setEventHandler(slot, std::function<void(StartupValue)>());
  EXPECT_FALSE(slot);
  int calls = 0;
  setEventHandler(slot, std::function<void(StartupValue)>([&](StartupValue) { ++calls; }));
  ASSERT_TRUE(slot);
  // The count going from 0 to 1 shows that the slot runs the late handler, once per call.
  slot(1);
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace kiv::dvcprx::tarv
