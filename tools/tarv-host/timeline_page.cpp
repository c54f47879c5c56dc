/*
 * Turns a Timeline into one complete page of markup, returned as a string. timelinePage hands an
 * empty string to a PageWriter, which appends to it in page order: the style, the header with
 * outcome, counts and legend, the stress overview if there is one, and the sequence chart. The
 * methods share one Markup, so their calls run in the order of the page, and an element opened
 * must be closed before the next part begins. The free functions and Extent also serve the chart.
 */
#include "timeline.h"

#include <algorithm>

#include "record.h"
#include "timeline_markup.h"
#include "timeline_page_parts.h"

namespace kiv::host {
namespace page {

std::string ms(double value) { return formatMs(value) + " ms"; }

// Counts UTF-8 characters by skipping continuation bytes (10xxxxxx), so the cut falls on a
// character's first byte and splits none. A text of exactly `length` characters comes back whole,
// because only the character after them triggers the cut. With length 4, "abcd" stays and "abcde"
// becomes "abcd" plus the ellipsis, so a cut text is length + 1 characters long.
std::string shortened(const std::string& text, std::size_t length) {
  std::size_t characters = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    if ((static_cast<unsigned char>(text[at]) & 0xc0) == 0x80) continue;   // inside a character
    if (characters == length) return text.substr(0, at) + "\xe2\x80\xa6";  // U+2026
    ++characters;
  }
  return text;
}

// Sums over the gaps, 0 when there are none. The header's sentence and the chart's data attributes
// both use this sum, so they agree.
std::size_t leftOutEvents(const Timeline& timeline) {
  std::size_t count = 0;
  for (const TimelineGap& gap : timeline.gaps) count += gap.events;
  return count;
}
std::size_t leftOutNotifications(const Timeline& timeline) {
  std::size_t count = 0;
  for (const TimelineGap& gap : timeline.gaps) count += gap.notifications;
  return count;
}

std::string runText(const Timeline& timeline) {
  return timeline.run.empty() ? std::string("a run without its module") : timeline.run;
}

// Only the right end counts, so the anchor decides how much of the estimated width lies beyond x.
// For x = 100 and a width of 60 the end is 160 with "start", 130 with "middle" and 100 with any
// other anchor. right_ only grows, so the order of calls does not matter.
void Extent::text(double x, const char* anchor, std::string_view content, double font) {
  const double width = textWidth(characterCount(content), font);
  const std::string_view how(anchor);
  right_ = std::max(right_, how == "start" ? x + width : how == "middle" ? x + width / 2 : x);
}

namespace {

// The selectors must match the class names that the writers pass as plain strings; a name changed
// on one side loses its style without an error. The sizes 12px for lane names and 11px for svg
// text equal kNameFont and kFont, from which label widths are estimated, so change them together.
const char* kStyle = R"(
body { font-family: sans-serif; margin: 0; color: #212529; background: #ffffff; }
header.run { padding: 12px 16px 4px 16px; max-width: 70em; }
header.run h1 { font-size: 18px; margin: 0 0 6px 0; }
header.run p, header.run ul { font-size: 13px; margin: 4px 0; }
.errors li { color: #c92a2a; }
.key { font-weight: bold; padding: 0 4px; }
.key-step { color: #343a40; }
.key-event { color: #7048e8; }
.key-on { color: #e8590c; }
.key-off { color: #1c7ed6; }
div.lanes { position: sticky; top: 0; z-index: 1; background: #ffffff;
            border-bottom: 1px solid #ced4da; }
svg text { font-size: 11px; fill: #212529; }
.lane-name { font-weight: bold; font-size: 12px; }
.lane-role { fill: #495057; }
.lane { stroke: #adb5bd; stroke-dasharray: 2 4; }
.tick { stroke: #868e96; }
.axis { stroke: #868e96; }
.shortened line { stroke: #ffffff; stroke-width: 3; }
.stretch { fill: #868e96; font-size: 10px; font-style: italic; }
.time { fill: #495057; font-size: 10px; }
.arrow line { stroke-width: 1.5; fill: none; }
.arrow:hover line { stroke-width: 3; }
.step line { stroke: #343a40; }
.event line { stroke: #7048e8; }
.event text { fill: #5f3dc4; }
.notification.on line { stroke: #e8590c; }
.notification.on text { fill: #d9480f; }
.notification.off line { stroke: #1c7ed6; }
.notification.off text { fill: #1864ab; }
.notification.prepare line { stroke-dasharray: 5 3; }
.head-step { fill: #343a40; }
.head-event { fill: #7048e8; }
.head-on { fill: #e8590c; }
.head-off { fill: #1c7ed6; }
.mark rect, .mark circle { fill: #ffffff; stroke: #343a40; stroke-width: 1.5; }
.mark.unconfirmed rect { stroke: #c92a2a; fill: #ffe3e3; }
.mark.unconfirmed text { fill: #c92a2a; }
.mark.subscription circle { stroke: #2b8a3e; }
.scenario-line rect { fill: #dee2e6; stroke: none; }
.scenario-line text { fill: #495057; font-style: italic; }
.gap rect { fill: #f1f3f5; stroke: #adb5bd; stroke-dasharray: 6 3; }
.gap text { fill: #495057; font-weight: bold; }
.problem line { stroke: #c92a2a; stroke-width: 1.5; stroke-dasharray: 6 3; }
.problem text { fill: #c92a2a; font-weight: bold; }
.reasons li { color: #c92a2a; font-weight: bold; }
table.summary { border-collapse: collapse; font-size: 13px; margin: 6px 0 10px 0; }
table.summary th, table.summary td { border-bottom: 1px solid #dee2e6; padding: 2px 10px;
                                     text-align: right; }
table.summary th:first-child, table.summary td:first-child { text-align: left; }
h2 { font-size: 15px; margin: 12px 0 4px 0; }
section.overview { padding: 0 16px 8px 16px; }
section.overview p { font-size: 13px; margin: 4px 0; max-width: 70em; }
.rate rect { fill: #7048e8; }
.heard-rate rect { fill: #e8590c; }
.band rect { fill: #d0bfff; }
.band polyline { fill: none; stroke: #5f3dc4; stroke-width: 1.5; }
.row-name { font-weight: bold; }
.stall rect { fill: #fff3bf; stroke: #f08c00; stroke-width: 1; }
.stall text { fill: #e67700; font-weight: bold; }
.worst line { stroke: #c92a2a; stroke-width: 1.5; }
.worst-mark line { stroke: #c92a2a; stroke-width: 1; stroke-dasharray: 2 3; }
.worst-mark text { fill: #c92a2a; font-weight: bold; }
.worst text { fill: #c92a2a; }
)";

class PageWriter {
 public:
  // Keeps a reference to the timeline and appends to the caller's string, so both must outlive the
  // writer.
  PageWriter(const Timeline& timeline, std::string& out) : timeline_(timeline), markup_(out) {}

  void write() {
    markup_.beginDocument("tarv-host timeline: " + runText(timeline_), kStyle);
    writeHeader();
    if (timeline_.stress) writeStressOverview(markup_, timeline_);
    writeSequenceChart(markup_, timeline_);
    markup_.endDocument();
  }

 private:
  void writeHeader() {
    markup_.open("header", Attributes::ofClass("run"));
    markup_.element("h1", {}, "tarv-host timeline: " + runText(timeline_));
    if (!timeline_.module.empty()) {
      markup_.element("p", Attributes::ofClass("module"), "module library " + timeline_.module);
    }
    writeOutcome();
    if (timeline_.stress) writeStressSummary(markup_, *timeline_.stress);
    writeCounts();
    writeLegend();
    markup_.close();
  }

  // How the run ended, and the reasons its records give.
  void writeOutcome() {
    // success has three states: absent keeps this sentence, true and false replace it.
    std::string ending = "The run's end record gives no verdict.";
    if (timeline_.success) ending = *timeline_.success ? "The run succeeded." : "The run FAILED.";
    // Only a failure without reasons gets the extra sentence. Problems of a run that succeeded or
    // has no verdict are still listed below.
    if (timeline_.success && !*timeline_.success && timeline_.problems.empty()) {
      ending += " Its records give no reason.";
    }
    markup_.element("p", Attributes::ofClass("outcome").add("id", "outcome"), ending);
    if (timeline_.problems.empty()) return;
    markup_.open("ul", Attributes::ofClass("reasons").add("id", "reasons"));
    for (const TimelineProblem& problem : timeline_.problems) {
      // A problem with a time is also drawn as a line across the chart; one without a time gets no
      // line there.
      markup_.element(
          "li", {}, problem.atMs ? problem.text + " (at " + ms(*problem.atMs) + ")" : problem.text);
    }
    markup_.close();
  }

  // What the chart draws and what it leaves out.
  void writeCounts() {
    // Posted steps are part of the total, not added to it: of 5 steps, 3 may be posted.
    const std::size_t posted = timeline_.postedSteps();
    markup_.element(
        "p", Attributes::ofClass("counts").add("id", "counts"),
        "Drawn: " + std::to_string(timeline_.steps.size()) + " steps, " + std::to_string(posted) +
            " of them posted to the worker (an arrow there at the call and one back at the "
            "confirmation), " +
            std::to_string(timeline_.events.size()) + " events, " +
            std::to_string(timeline_.notifications.size()) + " notifications, " +
            std::to_string(timeline_.subscriptions.size()) + " subscriptions.");
    std::string leftOut = "Nothing was left out.";
    if (!timeline_.gaps.empty()) {
      leftOut = "Left out: " + std::to_string(leftOutEvents(timeline_)) + " events and " +
                std::to_string(leftOutNotifications(timeline_)) + " notifications (";
      for (std::size_t k = 0; k < timeline_.gaps.size(); ++k) {
        if (k != 0) leftOut += "; ";
        leftOut += "from " + ms(timeline_.gaps[k].fromMs) + " to " + ms(timeline_.gaps[k].toMs);
      }
      // The gaps arrive ready made in the timeline and this sentence only quotes the limits, so
      // the code that makes the gaps has to use the same constant for the same kind of run.
      const std::size_t edge = timeline_.stress ? kStressDetailEvents : kTimelineEdgeEvents;
      leftOut += "): the chart shows the first " + std::to_string(edge) + " and the last " +
                 std::to_string(edge) + " events";
      // Without worstDrawn the chart has no stretch around the worst event, and the sentence must
      // not promise one.
      if (timeline_.stress && timeline_.stress->worstDrawn) {
        leftOut += ", and the " + std::to_string(kWorstStretchEvents) + " sent before and the " +
                   std::to_string(kWorstStretchEvents) + " after the event with the worst delay";
      }
      leftOut += ".";
    }
    markup_.element("p", Attributes::ofClass("left-out").add("id", "left-out"), leftOut);
  }

  // The spans take the arrows' colours through the key- classes. No space follows a span in the
  // text: the padding of .key separates it from the next word.
  void writeLegend() {
    markup_.open("p", Attributes::ofClass("legend"));
    markup_.element("span", Attributes::ofClass("key key-step"), "steps");
    markup_.text("framework to worker and back; ");
    markup_.element("span", Attributes::ofClass("key key-event"), "events");
    markup_.text(
        "engine thread to worker, ending where the worker began handling the event (its "
        "first notification), or, without one, when the worker had handled it at the "
        "latest (when a marker task posted behind it ran); notifications of the flag ");
    markup_.element("span", Attributes::ofClass("key key-on"), "on");
    markup_.text("and ");
    markup_.element("span", Attributes::ofClass("key key-off"), "off");
    markup_.text(
        "worker to observer, dashed for the prepare step's pass. Time runs down in "
        "milliseconds; each moment has a row, and a white break in the axis marks a "
        "stretch shortened. Hover over a mark for its exact time, its scenario line "
        "and the delay since its cause.");
    markup_.close();
  }

  const Timeline& timeline_;
  Markup markup_;
};
}  // namespace
}  // namespace page

std::string timelinePage(const Timeline& timeline) {
  std::string text;
  page::PageWriter(timeline, text).write();
  return text;
}

}  // namespace kiv::host
