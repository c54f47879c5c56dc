// The host's timeline pages in a real browser: headless Chromium loads the page of the built-in
// scenario, of a stress run and of a scenario with markup in its texts, and must report no
// console message (the page runs no script and loads nothing, so any message is a fault: a
// bad attribute, a blocked load or script) and hold one arrow element for each posted step's
// call and confirmation, each event and each notification that the run's JSON lines tell.
// The page, and its chart alone, must be well-formed XML (xmllint). A copy of each page with
// a script of the test's own (the page itself runs none) measures every text drawn: no two
// may overlap, and none may reach out of its drawing. A stress run's page must draw what its
// summary tells: every event sent, a lane for every engine thread, each observer's calls.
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

#if !defined(TARV_HOST_FILE_NAME) || !defined(TARV_STUCK_MODULE_FILE_NAME) || \
    !defined(TARV_CHROMIUM) || !defined(TARV_XMLLINT)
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
  std::vector<std::string> arguments = {"-c",
                                        "home=$1; shift; HOME=$home XDG_CONFIG_HOME=$home/config "
                                        "XDG_CACHE_HOME=$home/cache exec \"$0\" \"$@\"",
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

// Measures the rendered texts of every SVG drawing: appended to a copy of a page, it writes
// what it found into the DOM, an element with id "layout-faults" and its count.
const char* const kLayoutCheck = R"(<script>
(function () {
  const found = [];
  const boxes = [];
  for (const text of document.querySelectorAll('svg text')) {
    const box = text.getBoundingClientRect();
    const drawing = text.ownerSVGElement.getBoundingClientRect();
    if (box.width === 0) continue;
    if (box.left < drawing.left - 0.5 || box.right > drawing.right + 0.5 ||
        box.top < drawing.top - 0.5 || box.bottom > drawing.bottom + 0.5) {
      found.push('cut: ' + text.textContent);
    }
    boxes.push({box: box, text: text.textContent});
  }
  boxes.sort(function (a, b) { return a.box.top - b.box.top; });
  for (let i = 0; i < boxes.length; ++i) {
    const a = boxes[i].box;
    for (let j = i + 1; j < boxes.length && boxes[j].box.top < a.bottom - 0.5; ++j) {
      const b = boxes[j].box;
      if (a.left < b.right - 0.5 && b.left < a.right - 0.5 && b.bottom > a.top + 0.5) {
        found.push('overlap: ' + boxes[i].text + ' | ' + boxes[j].text);
      }
    }
  }
  const report = document.createElement('pre');
  report.id = 'layout-faults';
  report.setAttribute('data-count', String(found.length));
  report.setAttribute('data-texts', String(boxes.length));
  report.textContent = found.slice(0, 20).join('\n');
  document.body.appendChild(report);
})();
</script>
)";

struct Layout {
  std::size_t texts = 0;
  std::size_t faults = 0;
  std::string report;  // the first faults
};

std::size_t attributeCount(const std::string& dom, const std::string& element,
                           const std::string& name) {
  const std::size_t at = dom.find(" " + name + "=\"", dom.find(element));
  if (dom.find(element) == std::string::npos || at == std::string::npos) return 0;
  return static_cast<std::size_t>(std::stoul(dom.substr(at + name.size() + 3)));
}

// Renders a copy of `page` that may run the layout check, and gives what it found.
Layout measureLayout(const TemporaryFolder& folder, const std::string& page) {
  std::string text = kiv::testing::readFile(page);
  const std::size_t policy = text.find("<meta http-equiv=\"Content-Security-Policy\"");
  if (policy != std::string::npos) text.erase(policy, text.find("/>", policy) + 2 - policy);
  text.insert(text.rfind("</body>"), kLayoutCheck);
  const Rendered rendered = render(folder, folder.write("measured.html", text));
  Layout layout;
  const std::string& dom = rendered.run.out;
  const std::size_t report = dom.find("<pre id=\"layout-faults\"");
  EXPECT_NE(report, std::string::npos) << "the layout check did not run";
  if (report == std::string::npos) return layout;
  layout.faults = attributeCount(dom, "<pre id=\"layout-faults\"", "data-count");
  layout.texts = attributeCount(dom, "<pre id=\"layout-faults\"", "data-texts");
  const std::size_t begin = dom.find('>', report) + 1;
  layout.report = dom.substr(begin, dom.find("</pre>", begin) - begin);
  return layout;
}

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t found = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
    ++found;
  return found;
}

// What a run's JSON lines tell the chart must draw.
struct Expected {
  std::size_t postedSteps = 0;  // steps confirmed by another thread than the framework's
  std::size_t events = 0;
  std::size_t notifications = 0;
  std::size_t eventsLeftOut = 0;
  std::size_t notificationsLeftOut = 0;
  // A stress run's, from its "stress" and "summary" records.
  std::size_t stressEvents = 0;
  std::size_t threads = 0;
  std::vector<std::pair<std::string, std::size_t>> heard;  // by observer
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
      expected.notificationsLeftOut =
          static_cast<std::size_t>(record.at("notifications").as_int64());
    } else if (type == "stress") {
      expected.threads = static_cast<std::size_t>(record.at("threads").as_int64());
    } else if (type == "summary" && record.contains("threads")) {
      expected.stressEvents = static_cast<std::size_t>(record.at("events").as_int64());
      for (const auto& observer : record.at("observers").as_array()) {
        expected.heard.emplace_back(std::string(observer.at("name").as_string()),
                                    static_cast<std::size_t>(observer.at("heard").as_int64()));
      }
    }
  }
  return expected;
}

// Runs the host with `arguments` and a page of its own, checks the page in the browser and
// with xmllint, and gives the rendered DOM in `dom`. (GoogleTest's ASSERTs need a function
// without a result.)
void runAndCheck(const std::vector<std::string>& arguments, const Expected* known, std::string& dom,
                 int exitCode = 0) {
  ASSERT_TRUE(found(kChromium)) << "chromium was not found when the build was configured; "
                                   "scripts/setup.sh native installs it";
  ASSERT_TRUE(found(kXmllint)) << "xmllint was not found when the build was configured; "
                                  "scripts/setup.sh native installs it (libxml2-utils)";
  const TemporaryFolder folder;
  const std::string page = folder.file("timeline.html");
  std::vector<std::string> all = {"--json", "--timeout", "60000", "--timeline", page};
  all.insert(all.end(), arguments.begin(), arguments.end());
  const ChildResult host =
      kiv::testing::runChild(kiv::testing::besideProgram(TARV_HOST_FILE_NAME), all);
  ASSERT_EQ(host.exitCode, exitCode) << host;
  const Expected expected = expectedFrom(host.out);
  if (known != nullptr) {
    EXPECT_EQ(expected.postedSteps, known->postedSteps);
    EXPECT_EQ(expected.events, known->events);
    EXPECT_EQ(expected.notifications, known->notifications);
  }

  const Rendered rendered = render(folder, page);
  EXPECT_THAT(rendered.console, IsEmpty());
  dom = rendered.run.out;
  const std::string chart = "<svg xmlns=\"http://www.w3.org/2000/svg\" id=\"chart\"";
  std::size_t events = expected.events;
  std::size_t notifications = expected.notifications;
  std::size_t eventsLeftOut = expected.eventsLeftOut;
  std::size_t notificationsLeftOut = expected.notificationsLeftOut;
  if (expected.threads != 0) {
    // A stress run's chart draws a few of its window's events: what it draws and what it
    // says it left out make up every event and every call of the run's summary.
    events = attributeCount(dom, chart, "data-events");
    notifications = attributeCount(dom, chart, "data-notifications");
    eventsLeftOut = attributeCount(dom, chart, "data-events-left-out");
    notificationsLeftOut = attributeCount(dom, chart, "data-notifications-left-out");
    EXPECT_LT(events, expected.events);
    EXPECT_EQ(events + eventsLeftOut, expected.stressEvents + 1);
    std::size_t heard = 0;
    for (const auto& observer : expected.heard) heard += observer.second;
    EXPECT_EQ(notifications + notificationsLeftOut, heard);
  }
  EXPECT_EQ(count(dom, "<g class=\"arrow "), 2 * expected.postedSteps + events + notifications);
  EXPECT_EQ(count(dom, "<g class=\"arrow step step-call\">"), expected.postedSteps);
  EXPECT_EQ(count(dom, "<g class=\"arrow event\">"), events);
  EXPECT_EQ(count(dom, "<g class=\"arrow notification "), notifications);
  // The page states what it left out.
  EXPECT_THAT(dom, HasSubstr("data-events-left-out=\"" + std::to_string(eventsLeftOut) +
                             "\" data-notifications-left-out=\"" +
                             std::to_string(notificationsLeftOut) + "\""));
  if (eventsLeftOut == 0) {
    EXPECT_THAT(dom, HasSubstr("Nothing was left out."));
  } else {
    EXPECT_THAT(dom, HasSubstr("Left out: " + std::to_string(eventsLeftOut) + " events and " +
                               std::to_string(notificationsLeftOut) + " notifications"));
  }
  if (expected.threads != 0) {
    // Every event the summary tells, the one the host sends last among them, in the overview's
    // bars; each engine thread's lane there and on the chart; each observer's calls.
    EXPECT_EQ(attributeCount(dom, "<svg xmlns=\"http://www.w3.org/2000/svg\" id=\"overview\"",
                             "data-events"),
              expected.stressEvents + 1);
    std::size_t bars = 0;
    for (std::size_t at = dom.find("<g data-count=\""); at != std::string::npos;
         at = dom.find("<g data-count=\"", at + 1)) {
      if (at < dom.find("<g class=\"heard-rate\""))
        bars += static_cast<std::size_t>(std::stoul(dom.substr(at + 15)));
    }
    EXPECT_EQ(bars, expected.stressEvents + 1);
    for (std::size_t k = 0; k <= expected.threads; ++k) {
      const std::string engine = k == 0 ? std::string("engine") : "engine-" + std::to_string(k);
      EXPECT_THAT(dom, HasSubstr("<g class=\"rate\" data-thread=\"" + engine + "\"")) << engine;
      EXPECT_THAT(dom, HasSubstr("<text class=\"lane-name\" x=\"")) << engine;
      EXPECT_EQ(count(dom, ">" + engine + "</text>"), 2u)
          << engine;  // the overview's row, the chart's lane
    }
    ASSERT_FALSE(expected.heard.empty());
    for (const auto& [observer, heard] : expected.heard) {
      EXPECT_THAT(dom, HasSubstr("<tr data-observer=\"" + observer + "\" data-heard=\"" +
                                 std::to_string(heard) + "\">"));
    }
  }
  const Layout layout = measureLayout(folder, page);
  EXPECT_GT(layout.texts, 2 * expected.postedSteps);
  EXPECT_EQ(layout.faults, 0u) << layout.report;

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
      "<!DOCTYPE html><html><head><meta charset=\"utf-8\"/><meta "
      "http-equiv=\"Content-Security-Policy\" "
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
  // Two texts over each other and one cut by its drawing's edge; one apart from them.
  const Layout layout = measureLayout(
      folder,
      folder.write(
          "crowded.html",
          "<!DOCTYPE html><html><head><meta charset=\"utf-8\"/><title>t</title></head><body>"
          "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"300\" height=\"200\">"
          "<text x=\"10\" y=\"20\">prepareModule: NOT confirmed</text><text x=\"40\" "
          "y=\"24\">on</text>"
          "<text x=\"250\" y=\"100\">a lane name cut at the edge</text><text x=\"10\" "
          "y=\"180\">apart</text>"
          "</svg></body></html>\n"));
  EXPECT_EQ(layout.texts, 4u);
  EXPECT_EQ(layout.faults, 2u) << layout.report;
  EXPECT_THAT(layout.report, HasSubstr("overlap: prepareModule: NOT confirmed | on"));
  EXPECT_THAT(layout.report, HasSubstr("cut: a lane name cut at the edge"));
}

TEST(TimelineBrowserTest, TheBuiltInScenariosPageRendersWithEveryArrow) {
  // 7 steps posted, 9 events, and the flag heard 7 + 7 + 2 times (README, host_test).
  Expected known;
  known.postedSteps = 7;
  known.events = 9;
  known.notifications = 16;
  std::string dom;
  runAndCheck({}, &known, dom);
}

TEST(TimelineBrowserTest, AStressRunsPageDrawsItsSummaryEveryLaneAndItsFirstAndLastEvents) {
  std::string dom;
  runAndCheck({"--events", "5000", "--threads", "4", "--observers", "3"}, nullptr, dom);
  // And the stretch around the worst delay, marked, its label clear of the others.
  EXPECT_EQ(count(dom, "<g class=\"worst-mark\" id=\"worst-mark\">"), 1u);
  EXPECT_THAT(dom, HasSubstr("the event with the worst delay."));
}

TEST(TimelineBrowserTest, ANarrowChartOfARunThatGaveUpKeepsEveryLabelWhole) {
  const TemporaryFolder folder;
  const std::string scenario = folder.write("prepare.scenario", "prepare\n");
  std::string dom;
  runAndCheck({"--module", kiv::testing::besideProgram(TARV_STUCK_MODULE_FILE_NAME), "--timeout",
               "300", scenario},
              nullptr, dom, 1);
  EXPECT_THAT(dom, HasSubstr(">prepareModule: NOT confirmed</text>"));
  EXPECT_THAT(dom, HasSubstr("<g class=\"problem\">"));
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
  EXPECT_THAT(
      dom,
      HasSubstr("startup 6 1 &lt;script&gt;document.title='x'&lt;/script&gt;&lt;img src=x&gt;"));
  EXPECT_THAT(dom, HasSubstr("startup 6 2 ]]&gt;&lt;/svg&gt;&lt;/text&gt;&amp;amp;\"'"));
  EXPECT_THAT(dom, Not(HasSubstr("<img")));
  EXPECT_EQ(count(dom, "<script"), 0u);
}

}  // namespace
