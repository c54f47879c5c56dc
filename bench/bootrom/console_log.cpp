/*
 * Builds the text line by line from fixed tables, with one random engine shared by the whole
 * object. appendLine first draws which sort of line comes next and hands `out` to one of the two
 * line builders, which append without a line feed; appendLine then adds it and counts the line.
 * Each draw moves the engine on, so adding, dropping or reordering a draw changes the lines that
 * follow. makeConsoleLog runs this on a fresh generator with the default seed.
 */
#include "console_log.h"

#include <cstdio>
#include <iterator>

namespace kiv::bench {

// A share below 1 becomes 1, because appendLine uses bootromEvery_ - 1 as the upper bound of a
// draw that starts at 0.
ConsoleLog::ConsoleLog(int bootromEvery, std::uint32_t seed)
    : random_(seed), bootromEvery_(bootromEvery < 1 ? 1 : bootromEvery) {}

void ConsoleLog::appendLine(std::string& out) {
  std::uniform_int_distribution<int> draw(0, bootromEvery_ - 1);
  // With 10 the draw gives 0 to 9 and a 0 picks the boot ROM, hence one line in ten on average.
  // With 1 the test stops early and uses up no random number.
  if (bootromEvery_ == 1 || draw(random_) == 0) {
    appendBootromLine(out);
  } else {
    appendConsoleLine(out);
  }
  out += '\n';
  ++number_;
}

// Boot-ROM lines as a firmware download writes them, most of them progress lines.
void ConsoleLog::appendBootromLine(std::string& out) {
  static const char* const lines[] = {
      "DLM,--- Download Mode ---",
      "DLM,Download Mode Version 2.14",
      "DLM,<<<<<<<<<< download-shell >>>>>>>>>>",
      "DLM,[BOOTROM] Writing... Don't cut power",
      "EXT,///Upload 'engine_fw_v3.bin'. Do not cut power.///",
      "EXT,[engine_fw_v3.bin /Upload] NG!",
      "EXT,+++ REBOOT +++",
      "DLM,--- Please hit Reset Key to start shutdown. ---",
      "EXT,+++ Switch OFF the power then ON. +++",
      "DLM,DEEPSLEEP IN",
      "DLM,DEEPSLEEP OUT",
      "ECODE,E1042,3,heater",
  };
  static const char* const parts[] = {"MAIN", "SUB", "FPGA", "PANEL", "BOOTROM"};
  static const char* const states[] = {
      "Erasing", "Writing", "Verifying", "OK", "Upgrading complete", "error 4", "NOK"};
  std::uniform_int_distribution<int> kind(0, 3);
  // Three of the four values give a progress line such as "DLM,[FPGA] Writing 57%"; a 0 goes on to
  // the fixed lines below.
  if (kind(random_) != 0) {
    std::uniform_int_distribution<int> part(0, static_cast<int>(std::size(parts)) - 1);
    std::uniform_int_distribution<int> state(0, static_cast<int>(std::size(states)) - 1);
    std::uniform_int_distribution<int> percent(0, 100);
    // Appending in separate statements fixes the order of the three draws, which a single chained
    // expression would not promise.
    out += "DLM,[";
    out += parts[part(random_)];
    out += "] ";
    out += states[state(random_)];
    out += ' ';
    out += std::to_string(percent(random_));
    out += '%';
    return;
  }
  std::uniform_int_distribution<int> which(0, static_cast<int>(std::size(lines)) - 1);
  out += lines[which(random_)];
}

// Everything else a controller console shows: time-stamped lines of its components.
void ConsoleLog::appendConsoleLine(std::string& out) {
  static const char* const sources[] = {"engine", "tuif", "spooler", "heater", "panel", "net"};
  static const char* const levels[] = {"INFO ", "DEBUG", "WARN ", "TRACE"};
  static const char* const texts[] = {
      "connection status changed to 3 (online)", "job 4711 page 12 of 40 sent to the engine",
      "fuser zone 2 at 168 C, target 170 C",     "ping from 127.0.0.1 answered in 2 ms",
      "toner level K 64%, C 71%, M 58%, Y 80%",  "session TARV_MAINTENANCE opened",
      "paper tray 3 empty, switching to tray 2", "DLM mode query returned 0",
  };
  std::uniform_int_distribution<int> source(0, static_cast<int>(std::size(sources)) - 1);
  std::uniform_int_distribution<int> level(0, static_cast<int>(std::size(levels)) - 1);
  std::uniform_int_distribution<int> text(0, static_cast<int>(std::size(texts)) - 1);
  const int number = number_ % 360000;
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "2024-06-11 12:%02d:%02d.%03d ", (number / 6000) % 60,
                (number / 100) % 60, number % 1000);
  out += stamp;
  out += levels[level(random_)];
  out += " [";
  out += sources[source(random_)];
  out += "] ";
  out += texts[text(random_)];
}

std::string makeConsoleLog(int lines, int bootromEvery) {
  ConsoleLog log(bootromEvery);
  std::string text;
  for (int line = 0; line < lines; ++line) log.appendLine(text);
  return text;
}

}  // namespace kiv::bench
