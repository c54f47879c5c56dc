// The engine's vocabulary in words: the eleven engine events by the names of their notify
// operations and by the words a scenario writes them with, and the connection modes and
// statuses by name. One table each, shared by the engine simulator, the host's scenario reader,
// its output and its timeline. Part of the simulator's control side: the module never sees it
// (the engine interface has numbers, not names).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "tuifi.h"

namespace kiv::tuifi {

// The eleven engine events, in the order of the client interfaces.
enum class EventKind : std::uint8_t {
  ConnectionStatus,  // session client
  ConnectionMode,
  SessionEvent,   // carries no value
  StartupEvent1,  // start-up clients
  StartupEvent2,
  StartupEvent3,
  StartupEvent4,
  StartupEvent5,
  StartupEvent6,  // a code and a text
  StartupEvent7,  // carries no value
  StartupEvent8,
};

inline constexpr std::size_t kEventKindCount = 11;

// True for the three events of the session client, false for the eight start-up events.
constexpr bool isSessionEvent(EventKind kind) { return kind <= EventKind::SessionEvent; }

struct EventWords {
  EventKind kind;
  const char* operation;     // the notify operation that carries it
  const char* scenarioWord;  // the command of a scenario line that sends it
  int startupNumber;         // 1-8 for a start-up event ("startup 6 ..."), 0 otherwise
};

// Indexed by EventKind.
inline constexpr EventWords kEventWords[kEventKindCount] = {
    {EventKind::ConnectionStatus, "notifyConnectionStatus", "status", 0},
    {EventKind::ConnectionMode, "notifyConnectionMode", "mode", 0},
    {EventKind::SessionEvent, "notifySessionEvent", "session", 0},
    {EventKind::StartupEvent1, "notifyStartupEvent1", "startup", 1},
    {EventKind::StartupEvent2, "notifyStartupEvent2", "startup", 2},
    {EventKind::StartupEvent3, "notifyStartupEvent3", "startup", 3},
    {EventKind::StartupEvent4, "notifyStartupEvent4", "startup", 4},
    {EventKind::StartupEvent5, "notifyStartupEvent5", "startup", 5},
    {EventKind::StartupEvent6, "notifyStartupEvent6", "startup", 6},
    {EventKind::StartupEvent7, "notifyStartupEvent7", "startup", 7},
    {EventKind::StartupEvent8, "notifyStartupEvent8", "startup", 8},
};

constexpr bool eventWordsInOrder() {
  for (std::size_t index = 0; index < kEventKindCount; ++index) {
    if (static_cast<std::size_t>(kEventWords[index].kind) != index) return false;
  }
  return true;
}
static_assert(eventWordsInOrder(), "kEventWords is indexed by EventKind");

constexpr const EventWords& wordsOf(EventKind kind) {
  return kEventWords[static_cast<std::size_t>(kind)];
}

// The event whose notify operation is `operation`; null for an unknown name.
inline const EventWords* eventWordsOf(const std::string& operation) {
  for (const EventWords& words : kEventWords) {
    if (operation == words.operation) return &words;
  }
  return nullptr;
}

struct NamedValue {
  const char* name;
  std::int32_t value;
};

inline constexpr NamedValue kConnectionModeNames[] = {
    {"Offline", iface::tuifi::ConnectionMode_Offline},
    {"Online", iface::tuifi::ConnectionMode_Online},
    {"Maintenance", iface::tuifi::ConnectionMode_Maintenance},
    {"Service", iface::tuifi::ConnectionMode_Service}};

inline constexpr NamedValue kConnectionStatusNames[] = {
    {"Disconnected", iface::tuifi::ConnectionStatus_Disconnected},
    {"Connecting", iface::tuifi::ConnectionStatus_Connecting},
    {"Connected", iface::tuifi::ConnectionStatus_Connected},
    {"Lost", iface::tuifi::ConnectionStatus_Lost}};

// The name of `value` in `names`; null for a value without one.
template <std::size_t N>
constexpr const char* nameOf(const NamedValue (&names)[N], std::int64_t value) {
  for (const NamedValue& entry : names) {
    if (entry.value == value) return entry.name;
  }
  return nullptr;
}

// The names, as a message lists them: "Offline, Online, Maintenance, Service".
template <std::size_t N>
std::string namesListed(const NamedValue (&names)[N]) {
  std::string listed;
  for (const NamedValue& entry : names)
    listed += (listed.empty() ? "" : ", ") + std::string(entry.name);
  return listed;
}

}  // namespace kiv::tuifi
