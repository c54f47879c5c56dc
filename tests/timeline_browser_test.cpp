// The host's timeline pages in a real browser: headless Chromium loads the page of the built-in
// scenario, of a stress run and of a scenario with markup in its texts, and must report no
// console message (the page runs no script and loads nothing, so any message is a fault: a
// bad attribute, a blocked load or script) and hold one arrow element for each posted step's
// call and confirmation, each event and each notification that the run's JSON lines tell.
// The page, and its chart alone, must be well-formed XML (xmllint).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "child_process.h"
#include "json_lines.h"
#include "program_folder.h"
#include "temporary_folder.h"
#include "test_limits.h"

#if !defined(TARV_HOST_FILE_NAME) || !defined(TARV_CHROMIUM) || !defined(TARV_XMLLINT)
#error "the build passes the host's file name and where chromium and xmllint are"
#endif

namespace {

using kiv::testing::ChildResult;
using kiv::testing::TemporaryFolder;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

const std::string kChromium = TARV_CHROMIUM;
const std::string kXmllint = TARV_XMLLINT;

bool found(const std::string& program) {
  return !program.empty() && program.find("NOTFOUND") == std::string::npos;
}

struct Rendered {
  ChildResult run;
  std::vector<std::string> console;  // Chromium's log lines of console messages
};

// Loads `page` in headless Chromium and returns the rendered DOM (in run.out). The browser's
// profile, configuration and cache live in `folder`.
Rendered render(const TemporaryFolder& folder, const std::string& page) {
  const std::string home = folder.file("browser");
  std::filesystem::create_directories(home);
  std::vector<std::string> arguments = {
      "-c",
      "home=$1; shift; HOME=$home XDG_CONFIG_HOME=$home/config XDG_CACHE_HOME=$home/cache exec \"$0\" \"$@\"",
      kChromium,
      home,
      "--headless",
      "--disable-gpu",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--user-data-dir=" + home + "/profile"};
  if (geteuid() == 0) arguments.push_back("--no-sandbox");  // Chromium refuses root otherwise
  arguments.push_back("--enable-logging=stderr");
  arguments.push_back("--dump-dom");
  arguments.push_back("file://" + page);
  kiv::testing::ChildOptions options;
  options.deadline = kiv::testing::kHangDeadline;
  Rendered rendered{kiv::testing::runChild("/bin/sh", arguments, options), {}};
  EXPECT_EQ(rendered.run.exitCode, 0) << rendered.run;
  for (const std::string& line : kiv::testing::linesOf(rendered.run.errors)) {
    if (line.find(":CONSOLE") != std::string::npos) rendered.console.push_back(line);
  }
  return rendered;
}

// xmllint's verdict on the file at `path`: empty when it is well-formed XML.
std::string notWellFormed(const std::string& path) {
  const ChildResult run = kiv::testing::runChild(kXmllint, {"--noout", path});
  if (run.exitCode == 0 && run.errors.empty()) return {};
  return run.ending() + ": " + run.errors;
}

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t found = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++found;
  return found;
}

// What a run's JSON lines tell the chart must draw.
struct Expected {
  std::size_t postedSteps = 0;  // steps confirmed by another thread than the framework's
  std::size_t events = 0;
  std::size_t notifications = 0;
  std::size_t eventsLeftOut = 0;
  std::size_t notificationsLeftOut = 0;
};

Expected expectedFrom(const std::string& lines) {
  Expected expected;
  std::string framework;
  for (const boost::json::object& record : kiv::testing::parseJsonLines(lines)) {
    const auto& type = record.at("type").as_string();
    if (type == "start") {
      framework = std::string(record.at("framework_thread").as_string());
    } else if (type == "step" && record.at("confirmed").as_bool() &&
               record.at("thread").as_string() != framework) {
      ++expected.postedSteps;
    } else if (type == "event") {
      ++expected.events;
    } else if (type == "flag") {
      ++expected.notifications;
    } else if (type == "left_out") {
      expected.eventsLeftOut = static_cast<std::size_t>(record.at("events").as_int64());
      expected.notificationsLeftOut = static_cast<std::size_t>(record.at("notifications").as_int64());
    }
  }
  return expected;
}

// Runs the host with `arguments` and a page of its own, checks the page in the browser and
// with xmllint, and gives the rendered DOM in `dom`. (GoogleTest's ASSERTs need a function
// without a result.)
void runAndCheck(const std::vector<std::string>& arguments, const Expected* known, std::string& dom) {
  ASSERT_TRUE(found(kChromium)) << "chromium was not found when the build was configured; "
                                   "scripts/setup.sh native installs it";
  ASSERT_TRUE(found(kXmllint)) << "xmllint was not found when the build was configured; "
                                  "scripts/setup.sh native installs it (libxml2-utils)";
  const TemporaryFolder folder;
  const std::string page = folder.file("timeline.html");
  std::vector<std::string> all = {"--json", "--timeout", "60000", "--timeline", page};
  all.insert(all.end(), arguments.begin(), arguments.end());
  const ChildResult host = kiv::testing::runChild(kiv::testing::besideProgram(TARV_HOST_FILE_NAME), all);
  ASSERT_EQ(host.exitCode, 0) << host;
  const Expected expected = expectedFrom(host.out);
  if (known != nullptr) {
    EXPECT_EQ(expected.postedSteps, known->postedSteps);
    EXPECT_EQ(expected.events, known->events);
    EXPECT_EQ(expected.notifications, known->notifications);
  }

  const Rendered rendered = render(folder, page);
  EXPECT_THAT(rendered.console, IsEmpty());
  dom = rendered.run.out;
  EXPECT_EQ(count(dom, "<g class=\"arrow "),
            2 * expected.postedSteps + expected.events + expected.notifications);
  EXPECT_EQ(count(dom, "<g class=\"arrow step step-call\">"), expected.postedSteps);
  EXPECT_EQ(count(dom, "<g class=\"arrow event\">"), expected.events);
  EXPECT_EQ(count(dom, "<g class=\"arrow notification "), expected.notifications);
  // The page states what it left out.
  EXPECT_THAT(dom, HasSubstr("data-events-left-out=\"" + std::to_string(expected.eventsLeftOut) +
                             "\" data-notifications-left-out=\"" +
                             std::to_string(expected.notificationsLeftOut) + "\""));
  if (expected.eventsLeftOut == 0) {
    EXPECT_THAT(dom, HasSubstr("Nothing was left out."));
  } else {
    EXPECT_THAT(dom, HasSubstr("Left out: " + std::to_string(expected.eventsLeftOut) + " events and " +
                               std::to_string(expected.notificationsLeftOut) + " notifications"));
  }

  EXPECT_EQ(notWellFormed(page), "");
  const std::string text = kiv::testing::readFile(page);
  const std::size_t begin = text.find("<svg xmlns=\"http://www.w3.org/2000/svg\" id=\"chart\"");
  const std::size_t end = text.find("</svg>", begin);
  ASSERT_NE(begin, std::string::npos);
  ASSERT_NE(end, std::string::npos);
  EXPECT_EQ(notWellFormed(folder.write("chart.svg", text.substr(begin, end + 6 - begin))), "");
}

TEST(TimelineBrowserTest, TheChecksSeeAConsoleMessageAndMarkupThatIsNotXml) {
  ASSERT_TRUE(found(kChromium)) << "chromium was not found when the build was configured; "
                                   "scripts/setup.sh native installs it";
  const TemporaryFolder folder;
  // The page's own rule (nothing loads, nothing runs) and a bad attribute.
  const std::string page = folder.write(
      "bad.html",
      "<!DOCTYPE html><html><head><meta charset=\"utf-8\"/><meta http-equiv=\"Content-Security-Policy\" "
      "content=\"default-src 'none'\"/><title>t</title></head><body><p>drawn</p>"
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"wide\"><g class=\"arrow event\"></g></svg>"
      "<script>document.title = 'ran';</script></body></html>\n");
  const Rendered rendered = render(folder, page);
  EXPECT_THAT(rendered.run.out, HasSubstr("<p>drawn</p>"));
  EXPECT_EQ(count(rendered.run.out, "<g class=\"arrow "), 1u);
  // The blocked script and the bad attribute.
  ASSERT_EQ(rendered.console.size(), 2u) << rendered.run.errors;
  EXPECT_THAT(rendered.console, ::testing::Contains(HasSubstr("Content Security Policy")));
  EXPECT_THAT(rendered.console, ::testing::Contains(HasSubstr("attribute width")));
  EXPECT_THAT(rendered.run.out, Not(HasSubstr("<title>ran</title>")));
  EXPECT_NE(notWellFormed(folder.write("bad.svg", "<svg><g></svg>\n")), "");
}

TEST(TimelineBrowserTest, TheBuiltInScenariosPageRendersWithEveryArrow) {
  // 7 steps posted, 9 events, and the flag heard 7 + 7 + 2 times (README, host_test).
  const Expected known{7, 9, 16, 0, 0};
  std::string dom;
  runAndCheck({}, &known, dom);
}

TEST(TimelineBrowserTest, AStressRunsPageRendersItsFirstAndLastEvents) {
  std::string dom;
  runAndCheck({"--events", "5000", "--threads", "4", "--observers", "3"}, nullptr, dom);
}

TEST(TimelineBrowserTest, MarkupInTheScenarioStaysText) {
  const TemporaryFolder folder;
  const std::string scenario = folder.write(
      "markup.scenario",
      "subscribe panel\nprepare\nstartup 6 1 <script>document.title='x'</script><img src=x>\n"
      "startup 6 2 ]]></svg></text>&amp;\"'\nmode Online\n");
  std::string dom;
  runAndCheck({scenario}, nullptr, dom);
  // The texts are in the DOM as text: no element came of them.
  EXPECT_THAT(dom, HasSubstr("startup 6 1 &lt;script&gt;document.title='x'&lt;/script&gt;&lt;img src=x&gt;"));
  EXPECT_THAT(dom, HasSubstr("startup 6 2 ]]&gt;&lt;/svg&gt;&lt;/text&gt;&amp;amp;\"'"));
  EXPECT_THAT(dom, Not(HasSubstr("<img")));
  EXPECT_EQ(count(dom, "<script"), 0u);
}

}  // namespace
