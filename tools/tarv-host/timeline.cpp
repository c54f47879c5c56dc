/*
 * Turns the records of one run into a timeline and writes that as a single HTML page with an SVG
 * chart. readTimeline checks the order of the records while it collects them, then sorts, links
 * each notification to its cause, cuts the middle out of a long run and assigns the lanes; these
 * stages build on each other and cannot change places. timelinePage hands the result to a page
 * writer, which first gives every moment a row and only then writes, since the sizes of the chart
 * come from that layout. Lanes run across the page and time runs down it.
 */
#include "timeline.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <map>
#include <set>
#include <utility>

#include "engine_vocabulary.h"
#include "record.h"
#include "scenario.h"
#include "text_escape.h"

namespace kiv::host {
namespace {

// ---------------------------------------------------------------------------------------
// Reading the records

// How a scenario writes the event, for example "mode Online", "startup 6 4711 tray".
std::string eventLabel(const std::string& operation, const std::optional<std::int64_t>& value,
                       const std::optional<std::string>& name,
                       const std::optional<std::string>& text) {
  const kiv::tuifi::EventWords* words = kiv::tuifi::eventWordsOf(operation);
  // An operation the vocabulary does not know is shown under its own name instead of failing the
  // page.
  if (words == nullptr) return operation;
  std::string label = words->scenarioWord;
  if (words->kind == kiv::tuifi::EventKind::SessionEvent) return label;
  // The name wins over the number when the record has both; with neither, the label ends in a
  // blank.
  if (words->startupNumber == 0) {
    return label + " " + (name ? *name : (value ? std::to_string(*value) : std::string()));
  }
  // For "startup 6 4711 tray" the 6 comes from the vocabulary, the 4711 from the record's value
  // and "tray" from its text. Value and text are each left off when absent.
  label += " " + std::to_string(words->startupNumber);
  if (value) label += " " + std::to_string(*value);
  if (text) label += " " + *text;
  return label;
}

// The flag value an event is taken to set, judged by the kind of event alone and not by its value.
// An event without an answer here can never become the cause of a notification in linkCauses.
std::optional<bool> flagValueSetBy(const std::string& operation) {
  const kiv::tuifi::EventWords* words = kiv::tuifi::eventWordsOf(operation);
  if (words == nullptr) return std::nullopt;
  switch (words->kind) {
    case kiv::tuifi::EventKind::ConnectionMode:
    case kiv::tuifi::EventKind::ConnectionStatus:
      return true;
    case kiv::tuifi::EventKind::SessionEvent:
      return false;
    default:
      return std::nullopt;
  }
}

// "engine-2" before "engine-10": digits compare as numbers.
bool naturalLess(const std::string& a, const std::string& b) {
  // The two strings have separate positions because equal numbers can differ in length: "07" and
  // "7" are passed over together, as two characters and one.
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    const bool digitA = std::isdigit(static_cast<unsigned char>(a[i])) != 0;
    const bool digitB = std::isdigit(static_cast<unsigned char>(b[j])) != 0;
    if (digitA && digitB) {
      std::size_t endA = i;
      std::size_t endB = j;
      while (endA < a.size() && std::isdigit(static_cast<unsigned char>(a[endA]))) ++endA;
      while (endB < b.size() && std::isdigit(static_cast<unsigned char>(b[endB]))) ++endB;
      // Without leading zeros the longer number is the larger.
      std::size_t startA = i;
      // The loops below stop one digit short of the end, so a run of zeros keeps its last one and
      // "000" compares as "0".
      std::size_t startB = j;
      while (startA + 1 < endA && a[startA] == '0') ++startA;
      while (startB + 1 < endB && b[startB] == '0') ++startB;
      // "2" against "10" is decided here: one digit is fewer than two, so "engine-2" comes first.
      if (endA - startA != endB - startB) return endA - startA < endB - startB;
      // Both numbers have the same count of digits now, so comparing their characters gives the
      // numeric order.
      const int order = a.compare(startA, endA - startA, b, startB, endB - startB);
      if (order != 0) return order < 0;
      i = endA;
      j = endB;
      continue;
    }
    // Also reached when only one side is at a digit. The casts make bytes above 0x7f sort after
    // ASCII whether char is signed or not.
    if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
    ++i;
    ++j;
  }
  // One string is used up, so the one with nothing left comes first: "engine" before "engine-2".
  // With nothing left on either side neither is less, as std::sort requires of equals.
  return a.size() - i < b.size() - j;
}

// Links each notification to the event taken as its cause: of the events setting its value,
// the last one sent by `delay` before it (the host stamps an event's record just before it
// hands the event over, and measures the delay from the hand-over; the records keep times to
// the microsecond).
void linkCauses(Timeline& timeline) {
  // Index 0 holds the events that switch the flag off, index 1 those that switch it on, so the
  // search for a notification's cause never meets an event of the other value.
  std::vector<std::pair<double, std::size_t>> sent[2];  // by the value set: send time, position
  for (std::size_t k = 0; k < timeline.events.size(); ++k) {
    const TimelineEvent& event = timeline.events[k];
    if (event.sets) sent[*event.sets ? 1 : 0].emplace_back(event.sentMs, k);
  }
  // upper_bound below needs this order. Pairs compare by time first, then by position.
  for (auto& sends : sent) std::sort(sends.begin(), sends.end());
  // Slack for times rounded to the microsecond. An event at 10.000 heard at 12.001 with a recorded
  // delay of 2.002 gives a cause time of 9.999, which without the slack would miss the event.
  constexpr double kRoundingMs = 0.0015;
  for (TimelineNotification& notification : timeline.notifications) {
    // Without a delay there is no moment to look for, and the prepare pass tells observers the
    // flag without an event behind it.
    if (!notification.delayMs || notification.preparePass) continue;
    const auto& sends = sent[notification.value ? 1 : 0];
    const double causeMs = notification.atMs - *notification.delayMs;
    // A cause that falls inside a left-out stretch is no longer among the events. Without this
    // test the search would settle on the last event before the stretch and name the wrong one.
    const auto leftOut = [causeMs](const TimelineGap& gap) {
      return causeMs > gap.fromMs && causeMs < gap.toMs;
    };
    if (std::any_of(timeline.gaps.begin(), timeline.gaps.end(), leftOut)) continue;
    // The position in the key is larger than that of any event, so events sent at exactly the
    // key's time still count as before it. With sends at 10 and 12 and a cause time of 11.5, this
    // points at the 12 and the step back gives the 10.
    const auto after = std::upper_bound(
        sends.begin(), sends.end(),
        std::make_pair(causeMs + kRoundingMs, timeline.events.size()));
    // When even the first send is too late, the notification stays without a cause.
    if (after != sends.begin()) notification.cause = std::prev(after)->second;
  }
}

// Keeps the first and the last kTimelineEdgeEvents events (by the time sent) and the
// notifications they caused; a notification without a cause stays unless it lies between
// them. Causes must be linked.
void cutToEdges(Timeline& timeline) {
  // The cut goes by position, so the events must already be sorted by send time. Up to twice the
  // edge nothing is dropped, since the two edges would meet or overlap.
  if (timeline.events.size() <= 2 * kTimelineEdgeEvents) return;
  // With an edge of 3 and 10 events, for example, this is 7: positions 3 to 6 are dropped, which
  // makes 4 events in the gap.
  const std::size_t lastBegin = timeline.events.size() - kTimelineEdgeEvents;
  const auto dropped = [lastBegin](std::size_t position) {
    return position >= kTimelineEdgeEvents && position < lastBegin;
  };
  TimelineGap gap;
  gap.events = lastBegin - kTimelineEdgeEvents;
  // The gap opens only when every event of the first edge has been handled, so that their arrows
  // end above it. An event without a handling time counts with its send time.
  for (std::size_t k = 0; k < kTimelineEdgeEvents; ++k) {
    const TimelineEvent& event = timeline.events[k];
    gap.fromMs = std::max(gap.fromMs, event.handledByMs.value_or(event.sentMs));
  }
  // An event of the first edge may be handled after the last edge has begun. The gap then shrinks
  // to a single moment instead of ending before it starts.
  gap.toMs = std::max(gap.fromMs, timeline.events[lastBegin].sentMs);
  const auto leftOut = [&](const TimelineNotification& n) {
    // A linked notification shares the fate of its event, even if it was heard at a time inside
    // the gap. Time decides only for the others, and one exactly on a border stays.
    if (n.cause) return dropped(*n.cause);
    return n.atMs > gap.fromMs && n.atMs < gap.toMs;
  };
  const auto before = timeline.notifications.size();
  timeline.notifications.erase(
      std::remove_if(timeline.notifications.begin(), timeline.notifications.end(), leftOut),
      timeline.notifications.end());
  gap.notifications = before - timeline.notifications.size();
  timeline.events.erase(timeline.events.begin() + static_cast<std::ptrdiff_t>(kTimelineEdgeEvents),
                        timeline.events.begin() + static_cast<std::ptrdiff_t>(lastBegin));
  // Added before the causes are linked again, so that linkCauses can tell which cause times now
  // lie in the cut.
  timeline.gaps.push_back(gap);
  // The positions moved.
  for (TimelineNotification& notification : timeline.notifications) notification.cause.reset();
  // Each event of the last edge moved up by the number dropped, so the old cause positions would
  // name other events or none.
  linkCauses(timeline);
}

// Decides the order of the lanes from left to right: framework, engines, workers, subscribers. The
// writer finds a lane by role and thread, so one thread may have a lane in more than one role.
void addLanes(Timeline& timeline) {
  using Role = TimelineLane::Role;
  if (!timeline.frameworkThread.empty()) {
    timeline.lanes.push_back({Role::Framework, timeline.frameworkThread, {}});
  }
  std::vector<std::string> engines;
  for (const TimelineEvent& event : timeline.events) {
    if (std::find(engines.begin(), engines.end(), event.thread) == engines.end()) {
      engines.push_back(event.thread);
    }
  }
  // Records come in the order things happened; sorting puts "engine-2" left of "engine-10"
  // whichever sent first.
  std::sort(engines.begin(), engines.end(), naturalLess);
  for (const std::string& engine : engines) timeline.lanes.push_back({Role::Engine, engine, {}});

  std::vector<std::string> workers;
  // Workers keep the order in which they are first met. An empty name is passed over, as with an
  // event whose handling was not recorded.
  const auto addWorker = [&workers](const std::string& thread) {
    if (!thread.empty() && std::find(workers.begin(), workers.end(), thread) == workers.end()) {
      workers.push_back(thread);
    }
  };
  // A step confirmed on the framework thread itself must not turn that thread into a worker lane.
  for (const TimelineStep& step : timeline.steps) {
    if (step.posted) addWorker(step.confirmedOn);
  }
  for (const TimelineEvent& event : timeline.events) addWorker(event.handledOn);
  for (const TimelineNotification& notification : timeline.notifications) {
    addWorker(notification.thread);
  }
  for (const std::string& worker : workers) timeline.lanes.push_back({Role::Worker, worker, {}});

  std::set<std::string> observers;
  for (const TimelineSubscription& subscription : timeline.subscriptions) {
    // Only the first subscription of an observer makes a lane, and the lane bears the thread of
    // that one; later ones are drawn on the same lane.
    if (observers.insert(subscription.observer).second) {
      timeline.lanes.push_back({Role::Subscriber, subscription.thread, subscription.observer});
    }
  }
  // Observers whose subscription the records do not tell get a lane of their own.
  for (const TimelineNotification& notification : timeline.notifications) {
    if (observers.insert(notification.observer).second) {
      // The empty thread tells writeLaneHeader to use the observer's name as the heading.
      timeline.lanes.push_back({Role::Subscriber, {}, notification.observer});
    }
  }
}

// ---------------------------------------------------------------------------------------
// Writing the page

constexpr double kAxisWidth = 120;   // the time axis, left of the lanes
constexpr double kLaneWidth = 180;
constexpr double kRightMargin = 40;
constexpr double kTop = 20;          // above the first row
constexpr double kBottom = 40;       // below the last row
// At this scale the least row of 18 pixels stands for 0.45 ms and the greatest of 80 for 2 ms.
// Distances on the page are true to time only between these two.
constexpr double kPixelsPerMs = 40;  // where moments are far enough apart
constexpr double kMinRow = 18;       // the least distance between two moments
constexpr double kMaxRow = 80;       // longer stretches are shortened to this
constexpr double kGapRow = 56;       // the height of a stretch left out
constexpr double kLabelSpacing = 18; // between two times written on the axis
constexpr double kHeaderHeight = 52;
constexpr std::size_t kLabelLength = 40;  // characters of a label; the tooltip has them all

// Coordinates get one decimal place, which keeps the page small and is finer than the eye can
// tell.
std::string pixels(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

std::string ms(double value) { return formatMs(value) + " ms"; }

// `text` cut to `length` characters (not bytes) with an ellipsis.
std::string shortened(const std::string& text, std::size_t length) {
  std::size_t characters = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    // In UTF-8 the bytes after the first of a character have the bits 10 on top. Skipping them
    // counts characters and also makes sure that a cut never falls inside one.
    if ((static_cast<unsigned char>(text[at]) & 0xc0) == 0x80) continue;  // inside a character
    // Tested at the start of the next character, so a text of exactly `length` characters comes
    // back whole. With a length of 3, "Zoë!" is cut before the "!", at byte 4.
    if (characters == length) return text.substr(0, at) + "\xe2\x80\xa6";  // U+2026
    ++characters;
  }
  return text;
}

// Times to the microsecond, as the records keep them: equal times share a row.
std::int64_t microseconds(double milliseconds) {
  // Rounds instead of truncating, because a product such as 1.001 * 1000 may come out just below
  // 1001 and would land in the microsecond before.
  return static_cast<std::int64_t>(std::llround(milliseconds * 1000.0));
}

// Where each moment of the chart goes down the page. A mark with a label or a level arrow
// gets a row of its own, also when other marks share its microsecond (events of several
// engine threads, the notifications of one change), so that nothing is drawn over another;
// the end of a slanted arrow shares the row of whatever else happens then.
class Rows {
 public:
  using Handle = std::uint64_t;

  // Handles count from 1, which leaves 0 for shared entries. Marks of the same microsecond are
  // stacked in the order they were added, below the shared row of that moment.
  Handle own(double milliseconds) {
    const Handle handle = ++handles_;
    entries_.push_back({microseconds(milliseconds), handle});
    return handle;
  }
  void addShared(double milliseconds) { entries_.push_back({microseconds(milliseconds), 0}); }
  // Both ends get a row even when nothing else happens then. The start is also remembered, so that
  // layOut can make room for the box's text.
  void gap(const TimelineGap& gap) {
    addShared(gap.fromMs);
    addShared(gap.toMs);
    gapStarts_.insert(microseconds(gap.fromMs));
  }

  // Call this once, after the last entry is added and before any position is asked for: the
  // lookups rely on sorted entries and on y_ having one value for each of them.
  void layOut() {
    std::sort(entries_.begin(), entries_.end());
    // Only shared entries can be equal, since each handle is given out once. After this a moment
    // has at most one shared row.
    entries_.erase(std::unique(entries_.begin(), entries_.end()), entries_.end());
    y_.resize(entries_.size());
    shortenedAfter_.assign(entries_.size(), false);
    double y = kTop;
    for (std::size_t k = 0; k < entries_.size(); ++k) {
      if (k != 0) {
        const std::int64_t before = entries_[k - 1].first;
        // Microseconds become pixels: 500 of them give 20. For 100 the result is 4, raised below
        // to 18; for 5000 it is 200, cut to 80 and marked as shortened.
        double step = static_cast<double>(entries_[k].first - before) / 1000.0 * kPixelsPerMs;
        if (step > kMaxRow) {
          step = kMaxRow;
          shortenedAfter_[k - 1] = true;
        }
        // This also separates marks of the same microsecond, whose distance in time is zero.
        step = std::max(step, kMinRow);
        // Several rows may share the microsecond at which a gap starts. Only the step from the
        // last of them to the next moment is widened, as that is where the box needs its height.
        if (gapStarts_.count(before) != 0 && entries_[k].first != before) step = std::max(step, kGapRow);
        y += step;
      }
      y_[k] = y;
    }
    // The height includes the lower margin. Without entries it is the top and bottom margins
    // alone.
    bottom_ = (entries_.empty() ? kTop : y) + kBottom;
  }

  // The row of a mark of its own.
  double y(Handle handle, double milliseconds) const { return yOf({microseconds(milliseconds), handle}); }
  // The first row of a moment.
  double shared(double milliseconds) const { return yOf({microseconds(milliseconds), 0}); }
  double bottom() const { return bottom_; }

  std::size_t size() const { return entries_.size(); }
  double yAt(std::size_t k) const { return y_[k]; }
  double msAt(std::size_t k) const { return static_cast<double>(entries_[k].first) / 1000.0; }
  bool shortenedAfter(std::size_t k) const { return shortenedAfter_[k]; }

 private:
  using Entry = std::pair<std::int64_t, Handle>;  // the microsecond; 0 or the mark's handle

  // Finds the exact entry only if the caller passes the same time it added, with the same handle.
  // Any other time gets the next row below, or the last row when it lies after all of them.
  double yOf(const Entry& entry) const {
    const auto at = std::lower_bound(entries_.begin(), entries_.end(), entry);
    if (at == entries_.end()) return y_.empty() ? kTop : y_.back();
    return y_[static_cast<std::size_t>(at - entries_.begin())];
  }

  // After layOut these are sorted and free of duplicates, and y_ and shortenedAfter_ run parallel
  // to them by index.
  std::vector<Entry> entries_;
  Handle handles_ = 0;
  std::vector<double> y_;
  std::vector<bool> shortenedAfter_;
  std::set<std::int64_t> gapStarts_;
  double bottom_ = kTop + kBottom;
};

// Appends markup; every text that comes from the run goes through appendMarkupText.
class Markup {
 public:
  // Keeps a reference, so the string must outlive this object. PageWriter also appends to the same
  // string directly, and the pieces come out in the order of the calls.
  explicit Markup(std::string& out) : out_(out) {}

  // Nothing is escaped here, so this takes only markup written in the program itself.
  Markup& raw(std::string_view markup) {
    out_ += markup;
    return *this;
  }
  Markup& text(std::string_view content) {
    kiv::tools::appendMarkupText(out_, content);
    return *this;
  }
  // <name attributes>content</name>, the content escaped.
  Markup& element(const char* name, const std::string& attributes, std::string_view content) {
    // The name and the attributes go out as they are; only the content is escaped. Text from the
    // run therefore belongs in the content, never in `attributes`.
    out_ += '<';
    out_ += name;
    if (!attributes.empty()) out_ += ' ' + attributes;
    out_ += '>';
    text(content);
    out_ += "</";
    out_ += name;
    out_ += ">\n";
    return *this;
  }
  // Browsers show the title of an SVG group as its tooltip. The callers write it as the group's
  // first child, where SVG expects it.
  Markup& title(std::string_view content) { return element("title", {}, content); }
  // An SVG text at (x, y).
  Markup& label(const char* cssClass, double x, double y, const char* anchor,
                std::string_view content) {
    return element("text",
                   std::string("class=\"") + cssClass + "\" x=\"" + pixels(x) + "\" y=\"" +
                       pixels(y) + "\" text-anchor=\"" + anchor + "\"",
                   content);
  }
  Markup& line(double x1, double y1, double x2, double y2, const char* head) {
    out_ += "<line x1=\"" + pixels(x1) + "\" y1=\"" + pixels(y1) + "\" x2=\"" + pixels(x2) +
            "\" y2=\"" + pixels(y2) + "\"";
    // The name must be the id of one of the markers that writeChart defines, such as "head-step".
    // Null draws a plain line.
    if (head != nullptr) out_ += std::string(" marker-end=\"url(#") + head + ")\"";
    out_ += "/>\n";
    return *this;
  }

 private:
  std::string& out_;
};

// The class names are those the writers below put into the markup, so a rename has to be made in
// both places. The sticky block keeps the lane names in view while the chart scrolls beneath, and
// its white background hides what passes under it.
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
)";

// The switch has no default, so a compiler can warn when a new role is missing here. The return
// after it only serves a value outside the enumeration.
const char* roleText(const TimelineLane& lane) {
  switch (lane.role) {
    case TimelineLane::Role::Framework: return "framework thread";
    case TimelineLane::Role::Engine: return "engine thread";
    case TimelineLane::Role::Worker: return "the module's worker";
    case TimelineLane::Role::Subscriber: return "subscriber";
  }
  return "";
}

// Writes one page from a finished timeline. It holds references to the timeline and to the output
// string, so both must stay alive, and the timeline must not change between layOut and the last
// writer. The lists of handles match the timeline's lists by index.
class PageWriter {
 public:
  PageWriter(const Timeline& timeline, std::string& out)
      : timeline_(timeline), out_(out), markup_(out) {}

  void write() {
    // Must come first: the header of the lanes needs the width and the chart needs the height and
    // the rows. It adds to the lists, so one object writes one page.
    layOut();
    markup_.raw("<!DOCTYPE html>\n<html xmlns=\"http://www.w3.org/1999/xhtml\" lang=\"en\">\n<head>\n"
                "<meta charset=\"utf-8\"/>\n"
                // Nothing may load or run: a page that tried would show it as a console error.
                "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
                "style-src 'unsafe-inline'\"/>\n");
    markup_.element("title", {}, "tarv-host timeline: " + runText());
    // The style is this program's own and holds no character that needs escaping.
    out_ += "<style>";
    out_ += kStyle;
    out_ += "</style>\n</head>\n<body>\n";
    writeHeader();
    writeLaneHeader();
    writeChart();
    out_ += "</body>\n</html>\n";
  }

 private:
  std::string runText() const {
    return timeline_.run.empty() ? std::string("a run without its module") : timeline_.run;
  }

  // Registers each moment that is drawn. The order of the loops settles how marks within one
  // microsecond are stacked: steps above events, events above notifications, then subscriptions
  // and scenario lines.
  void layOut() {
    for (const TimelineStep& step : timeline_.steps) {
      stepRows_.emplace_back(rows_.own(step.calledMs), rows_.own(step.endedMs));
    }
    for (const TimelineEvent& event : timeline_.events) {
      eventRows_.push_back(rows_.own(event.sentMs));
      // The arrow's head carries no label of its own and can share its row. An event without a
      // handling time adds nothing here, and writeEvents draws it level.
      if (event.handledByMs) rows_.addShared(*event.handledByMs);
    }
    for (const TimelineNotification& notification : timeline_.notifications) {
      notificationRows_.push_back(rows_.own(notification.atMs));
    }
    for (const TimelineSubscription& subscription : timeline_.subscriptions) {
      subscriptionRows_.push_back(rows_.own(subscription.atMs));
    }
    for (const TimelineScenarioLine& line : timeline_.scenarioLines) {
      lineRows_.push_back(rows_.own(line.atMs));
      rows_.addShared(line.untilMs);
    }
    for (const TimelineGap& gap : timeline_.gaps) rows_.gap(gap);
    rows_.layOut();
    // Five lanes, for example, give 120 + 5 * 180 + 40 = 1060 pixels.
    width_ = kAxisWidth + kLaneWidth * static_cast<double>(timeline_.lanes.size()) + kRightMargin;
  }

  // The middle of a lane: 210 for the first, 390 for the second.
  double laneX(std::size_t lane) const {
    return kAxisWidth + kLaneWidth * (static_cast<double>(lane) + 0.5);
  }

  // Gives no lane when the pair of role and thread is unknown, and the writers then skip the mark.
  // The role matters because a subscriber may have subscribed from a thread that also has another
  // lane.
  std::optional<std::size_t> laneOf(TimelineLane::Role role, const std::string& thread) const {
    for (std::size_t k = 0; k < timeline_.lanes.size(); ++k) {
      if (timeline_.lanes[k].role == role && timeline_.lanes[k].thread == thread) return k;
    }
    return std::nullopt;
  }
  // Observers are sought by name, since their lanes may share a thread or have none.
  std::optional<std::size_t> observerLane(const std::string& observer) const {
    for (std::size_t k = 0; k < timeline_.lanes.size(); ++k) {
      if (timeline_.lanes[k].role == TimelineLane::Role::Subscriber &&
          timeline_.lanes[k].observer == observer) {
        return k;
      }
    }
    return std::nullopt;
  }

  // Sums over all gaps, both those the records tell of and the one cutToEdges adds.
  std::size_t leftOutEvents() const {
    std::size_t count = 0;
    for (const TimelineGap& gap : timeline_.gaps) count += gap.events;
    return count;
  }
  std::size_t leftOutNotifications() const {
    std::size_t count = 0;
    for (const TimelineGap& gap : timeline_.gaps) count += gap.notifications;
    return count;
  }

  void writeHeader() {
    out_ += "<header class=\"run\">\n";
    markup_.element("h1", {}, "tarv-host timeline: " + runText());
    if (!timeline_.module.empty()) markup_.element("p", "class=\"module\"", "module library " + timeline_.module);
    // The verdict has three states: succeeded, failed, and an end record that does not say. This
    // sentence stands when the optional is empty.
    std::string ending = "The run's end record gives no verdict.";
    if (timeline_.success) ending = *timeline_.success ? "The run succeeded." : "The run FAILED.";
    markup_.element("p", "class=\"outcome\"", ending);
    if (!timeline_.errors.empty()) {
      out_ += "<ul class=\"errors\">\n";
      for (const std::string& error : timeline_.errors) markup_.element("li", {}, "error: " + error);
      out_ += "</ul>\n";
    }
    const std::size_t posted = timeline_.postedSteps();
    // These are the sizes after the cut, so they count what the chart can show and not what the
    // run did; the next paragraph tells the difference.
    markup_.element(
        "p", "class=\"counts\" id=\"counts\"",
        "Drawn: " + std::to_string(timeline_.steps.size()) + " steps, " + std::to_string(posted) +
            " of them posted to the worker (an arrow there at the call and one back at the "
            "confirmation), " + std::to_string(timeline_.events.size()) + " events, " +
            std::to_string(timeline_.notifications.size()) + " notifications, " +
            std::to_string(timeline_.subscriptions.size()) + " subscriptions.");
    std::string leftOut = "Nothing was left out.";
    // An empty list means that neither the run nor cutToEdges dropped anything.
    if (!timeline_.gaps.empty()) {
      leftOut = "Left out: " + std::to_string(leftOutEvents()) + " events and " +
                std::to_string(leftOutNotifications()) + " notifications (";
      for (std::size_t k = 0; k < timeline_.gaps.size(); ++k) {
        if (k != 0) leftOut += "; ";
        leftOut += "from " + ms(timeline_.gaps[k].fromMs) + " to " + ms(timeline_.gaps[k].toMs);
      }
      leftOut += "): the chart shows the first " + std::to_string(kTimelineEdgeEvents) +
                 " and the last " + std::to_string(kTimelineEdgeEvents) + " events.";
    }
    markup_.element("p", "class=\"left-out\" id=\"left-out\"", leftOut);
    out_ += "<p class=\"legend\">";
    // The key classes take the same colours in kStyle as the arrows they explain.
    markup_.element("span", "class=\"key key-step\"", "steps");
    markup_.text("framework to worker and back; ");
    markup_.element("span", "class=\"key key-event\"", "events");
    markup_.text("engine thread to worker, ending when the worker had handled the event at the "
                 "latest (when a marker task posted behind it ran); notifications of the flag ");
    markup_.element("span", "class=\"key key-on\"", "on");
    markup_.text("and ");
    markup_.element("span", "class=\"key key-off\"", "off");
    markup_.text("worker to observer, dashed for the prepare step's pass. Time runs down in "
                 "milliseconds; each moment has a row, and a white break in the axis marks a "
                 "stretch shortened. Hover over a mark for its exact time, its scenario line "
                 "and the delay since its cause.");
    out_ += "</p>\n</header>\n";
  }

  // The names stand in an SVG of their own so that this block can stick to the top of the window.
  // It uses the same width and the same laneX as the chart, which keeps each name above its line.
  void writeLaneHeader() {
    out_ += "<div class=\"lanes\">\n<svg xmlns=\"http://www.w3.org/2000/svg\" class=\"lane-names\" width=\"" +
            pixels(width_) + "\" height=\"" + pixels(kHeaderHeight) + "\">\n";
    markup_.label("lane-role", kAxisWidth - 12, 34, "end", "time (ms)");
    for (std::size_t k = 0; k < timeline_.lanes.size(); ++k) {
      const TimelineLane& lane = timeline_.lanes[k];
      // A lane without a thread belongs to an observer known only from its notifications, so the
      // observer's name serves as the heading.
      const std::string name = lane.thread.empty() ? "observer " + lane.observer : lane.thread;
      std::string role = roleText(lane);
      if (lane.role == TimelineLane::Role::Subscriber) role = "observer " + lane.observer;
      out_ += "<g class=\"lane-label\">\n";
      markup_.title(name + ": " + role);
      // A lane is only 180 pixels wide; the title above holds the whole name and role.
      markup_.label("lane-name", laneX(k), 20, "middle", shortened(name, 24));
      markup_.label("lane-role", laneX(k), 38, "middle", shortened(role, 28));
      out_ += "</g>\n";
    }
    out_ += "</svg>\n</div>\n";
  }

  void writeChart() {
    // The data attributes repeat the counts of the header as plain numbers, so a script can read
    // them without taking sentences apart.
    out_ += "<svg xmlns=\"http://www.w3.org/2000/svg\" id=\"chart\" width=\"" + pixels(width_) +
            "\" height=\"" + pixels(rows_.bottom()) + "\" data-posted-steps=\"" +
            std::to_string(timeline_.postedSteps()) + "\" data-events=\"" +
            std::to_string(timeline_.events.size()) + "\" data-notifications=\"" +
            std::to_string(timeline_.notifications.size()) + "\" data-events-left-out=\"" +
            std::to_string(leftOutEvents()) + "\" data-notifications-left-out=\"" +
            std::to_string(leftOutNotifications()) + "\">\n";
    markup_.title("tarv-host timeline: " + runText());
    out_ += "<defs>\n";
    // One arrow head for each colour. With refX at 10 the tip, not the base, lies on the end of
    // the line, and orient="auto" turns the head, so one marker serves arrows to the left and to
    // the right.
    for (const char* head : {"step", "event", "on", "off"}) {
      out_ += std::string("<marker id=\"head-") + head +
              "\" viewBox=\"0 0 10 10\" refX=\"10\" refY=\"5\" markerWidth=\"8\" "
              "markerHeight=\"8\" orient=\"auto\"><path class=\"head-" + head +
              "\" d=\"M0,0L10,5L0,10z\"/></marker>\n";
    }
    out_ += "</defs>\n";
    // SVG paints later elements over earlier ones. The axis, the lane lines and the gaps therefore
    // come first, and the arrows and their labels end up on top.
    writeAxis();
    writeGaps();
    writeScenarioLines();
    writeSteps();
    writeEvents();
    writeSubscriptions();
    writeNotifications();
    out_ += "</svg>\n";
  }

  void writeAxis() {
    const double bottom = rows_.bottom();
    out_ += "<g class=\"time-axis\">\n";
    markup_.line(kAxisWidth - 6, 0, kAxisWidth - 6, bottom, nullptr);
    // Starts one spacing above the page, so the first row, at 20, gets its time in any case.
    double lastLabel = -kLabelSpacing;
    for (std::size_t k = 0; k < rows_.size(); ++k) {
      const double y = rows_.yAt(k);
      // Measured from the last time written, not from the last row, so times closer together than
      // the spacing are passed over until there is room again.
      if (y - lastLabel >= kLabelSpacing) {
        markup_.line(kAxisWidth - 10, y, kAxisWidth - 6, y, nullptr);
        markup_.label("time", kAxisWidth - 12, y + 3.5, "end", formatMs(rows_.msAt(k)));
        lastLabel = y;
      }
      // The stretch after row k needs a row k + 1 to end at.
      if (rows_.shortenedAfter(k) && k + 1 < rows_.size()) {
        // A break in the axis, with the time it stands for.
        const double next = rows_.yAt(k + 1);
        const double stretch = rows_.msAt(k + 1) - rows_.msAt(k);
        out_ += "<g class=\"shortened\">\n";
        markup_.title(ms(stretch) + " shortened, from " + ms(rows_.msAt(k)) + " to " +
                      ms(rows_.msAt(k + 1)));
        // A white line over the middle of the stretch, from 30 to 70 percent, makes the axis look
        // broken. For a stretch of 80 pixels that is from 24 to 56 below the row.
        markup_.line(kAxisWidth - 6, y + (next - y) * 0.3, kAxisWidth - 6, y + (next - y) * 0.7, nullptr);
        // The time the stretch stands for is written half way down; the 3.5 pixels lower the
        // baseline so that the text looks centred there.
        markup_.label("stretch", kAxisWidth - 12, (y + next) / 2 + 3.5, "end", "+" + ms(stretch));
        out_ += "</g>\n";
      }
    }
    for (std::size_t k = 0; k < timeline_.lanes.size(); ++k) {
      out_ += "<g class=\"lane\">\n";
      markup_.line(laneX(k), 0, laneX(k), bottom, nullptr);
      out_ += "</g>\n";
    }
    out_ += "</g>\n";
  }

  void writeGaps() {
    for (const TimelineGap& gap : timeline_.gaps) {
      const double top = rows_.shared(gap.fromMs);
      // A gap whose start and end fall in one microsecond has a single row and no height of its
      // own, so the box takes the least height.
      const double height = std::max(rows_.shared(gap.toMs) - top, kGapRow);
      out_ += "<g class=\"gap\">\n";
      const std::string what = std::to_string(gap.events) + " events and " +
                               std::to_string(gap.notifications) + " notifications left out";
      markup_.title(what + ", from " + ms(gap.fromMs) + " to " + ms(gap.toMs));
      // The box stays 4 pixels clear of the rows above and below, and on the right it reaches half
      // way into the margin, past the last lane.
      out_ += "<rect x=\"" + pixels(kAxisWidth) + "\" y=\"" + pixels(top + 4) + "\" width=\"" +
              pixels(width_ - kAxisWidth - kRightMargin / 2) + "\" height=\"" +
              pixels(height - 8) + "\"/>\n";
      markup_.label("gap-label", kAxisWidth + 12, top + 22, "start", what);
      out_ += "</g>\n";
    }
  }

  void writeScenarioLines() {
    const std::optional<std::size_t> framework =
        laneOf(TimelineLane::Role::Framework, timeline_.frameworkThread);
    // Scenario lines are drawn on the framework's lane. A run whose records name no framework
    // thread has no such lane, and the lines are left out.
    if (!framework) return;
    const double x = laneX(*framework);
    for (std::size_t k = 0; k < timeline_.scenarioLines.size(); ++k) {
      const TimelineScenarioLine& line = timeline_.scenarioLines[k];
      const double top = rows_.y(lineRows_[k], line.atMs);
      // For a line that takes no time, such as prepare, the end is the shared row of the same
      // microsecond, which lies above the mark's own row. The max keeps the bar from getting a
      // negative height.
      const double bottom = std::max(rows_.shared(line.untilMs), top);
      out_ += "<g class=\"scenario-line\">\n";
      std::string tip = "line " + std::to_string(line.line) + ": " + line.text + ", at " + ms(line.atMs);
      if (line.untilMs > line.atMs) tip += " until " + ms(line.untilMs);
      markup_.title(tip);
      // The bar stands just left of the lane's line, from x - 9 to x - 5, so it does not cover the
      // step boxes, which begin at x - 4.
      out_ += "<rect x=\"" + pixels(x - 9) + "\" y=\"" + pixels(top - 3) +
              "\" width=\"4\" height=\"" + pixels(bottom - top + 6) + "\"/>\n";
      markup_.label("scenario", x + 8, top + 4, "start",
                    "line " + std::to_string(line.line) + ": " + shortened(line.text, 24));
      out_ += "</g>\n";
    }
  }

  void writeSteps() {
    const std::optional<std::size_t> framework =
        laneOf(TimelineLane::Role::Framework, timeline_.frameworkThread);
    if (!framework) return;
    const double x = laneX(*framework);
    for (std::size_t k = 0; k < timeline_.steps.size(); ++k) {
      const TimelineStep& step = timeline_.steps[k];
      // Each time goes with the handle it was registered under in layOut, which makes the lookup
      // hit the step's own two rows.
      const double called = rows_.y(stepRows_[k].first, step.calledMs);
      const double ended = rows_.y(stepRows_[k].second, step.endedMs);
      const std::string calledText = step.name + " called at " + ms(step.calledMs) + " on " +
                                     timeline_.frameworkThread + "\n" + step.where;
      std::string endText;
      // For an unconfirmed step endedMs is the moment the wait was given up, so the difference
      // shown is the time limit.
      if (!step.confirmed) {
        endText = step.name + " NOT confirmed: the host gave up waiting at " + ms(step.endedMs) +
                  ", " + ms(step.endedMs - step.calledMs) + " after the call";
      } else {
        endText = step.name + " confirmed on " + step.confirmedOn + ", seen by the framework at " +
                  ms(step.endedMs) + ", " + ms(step.endedMs - step.calledMs) + " after the call";
      }
      out_ += std::string("<g class=\"mark step") + (step.confirmed ? "" : " unconfirmed") + "\">\n";
      markup_.title(calledText + "\n" + endText);
      // When a step ends within the microsecond of its call, its two rows may be in either order.
      // The max keeps the box at least 8 pixels high.
      out_ += "<rect x=\"" + pixels(x - 4) + "\" y=\"" + pixels(called - 4) + "\" width=\"8\" height=\"" +
              pixels(std::max(ended - called, 0.0) + 8) + "\"/>\n";
      markup_.label("step-name", x + 8, called - 3, "start",
                    step.confirmed ? step.name : step.name + ": NOT confirmed");
      out_ += "</g>\n";
      // A step that ran on the framework thread is complete with its box; there is no crossing
      // between lanes to draw.
      if (!step.posted) continue;
      const std::optional<std::size_t> worker = laneOf(TimelineLane::Role::Worker, step.confirmedOn);
      if (!worker) continue;
      const double workerX = laneX(*worker);
      out_ += "<g class=\"arrow step step-call\">\n";
      markup_.title(calledText + "\nposted to the module's worker, " + step.confirmedOn);
      // Drawn level, because the records hold no time for the step's arrival at the worker. The
      // arrow starts at the right edge of the box, 4 pixels from the lane's middle.
      markup_.line(x + 4, called, workerX, called, "head-step");
      out_ += "</g>\n<g class=\"arrow step step-confirmation\">\n";
      markup_.title(endText + "\n" + step.where);
      // The end points are swapped so that the head lies at the framework. The height is that of
      // the moment the framework saw the confirmation.
      markup_.line(workerX, ended, x + 4, ended, "head-step");
      out_ += "</g>\n";
    }
  }

  std::string eventName(const TimelineEvent& event) const {
    if (event.line) return "line " + std::to_string(*event.line) + ": " + event.label;
    // An event that no scenario line stands for is named by its index, counted from 1 for the
    // reader: index 0 is "event 1".
    return "event " + std::to_string(event.index + 1) + ": " + event.label;
  }

  void writeEvents() {
    for (std::size_t k = 0; k < timeline_.events.size(); ++k) {
      const TimelineEvent& event = timeline_.events[k];
      const std::optional<std::size_t> engine = laneOf(TimelineLane::Role::Engine, event.thread);
      if (!engine) continue;
      const double x = laneX(*engine);
      const double sent = rows_.y(eventRows_[k], event.sentMs);
      std::string tip = eventName(event) + " (" + event.operation + ")\nsent at " +
                        ms(event.sentMs) + " by " + event.thread;
      // The arrow of an event without a recorded handling: level and half a lane long, so that it
      // ends between lanes and points at no thread.
      double endX = x + kLaneWidth / 2;
      double endY = sent;
      const std::optional<std::size_t> worker = laneOf(TimelineLane::Role::Worker, event.handledOn);
      if (event.handledByMs && worker) {
        endX = laneX(*worker);
        // An event handled in the microsecond it was sent has its end on the shared row, above its
        // own. The max makes that arrow level instead of letting it rise against time.
        endY = std::max(rows_.shared(*event.handledByMs), sent);
        tip += "\nhandled by the worker " + event.handledOn + " by " + ms(*event.handledByMs) +
               " at the latest, " + ms(*event.handledByMs - event.sentMs) +
               " after it was sent (an upper bound: when a marker task posted behind it ran)";
      } else {
        tip += "\nits handling was not recorded";
      }
      out_ += "<g class=\"arrow event\">\n";
      markup_.title(tip);
      markup_.line(x, sent, endX, endY, "head-event");
      // The label sits on the side the arrow points to, just above its start. The lanes put
      // workers right of engines, so as a rule that is the right side.
      markup_.label("event-label", x + (endX > x ? 6 : -6), sent - 4, endX > x ? "start" : "end",
                    shortened(event.label, kLabelLength));
      out_ += "</g>\n";
    }
  }

  void writeSubscriptions() {
    for (std::size_t k = 0; k < timeline_.subscriptions.size(); ++k) {
      const TimelineSubscription& subscription = timeline_.subscriptions[k];
      const std::optional<std::size_t> lane = observerLane(subscription.observer);
      // Every observer with a subscription got a lane in addLanes, so this skips nothing for a
      // timeline from readTimeline.
      if (!lane) continue;
      const double x = laneX(*lane);
      const double y = rows_.y(subscriptionRows_[k], subscription.atMs);
      std::string tip = (subscription.line ? "line " + std::to_string(*subscription.line) + ": " : std::string()) +
                        "subscribe " + subscription.observer + ", from thread " + subscription.thread +
                        "\n" + (subscription.line ? "listed by the worker by " : "subscribed at ") +
                        ms(subscription.atMs);
      out_ += "<g class=\"mark subscription\">\n";
      markup_.title(tip);
      out_ += "<circle cx=\"" + pixels(x) + "\" cy=\"" + pixels(y) + "\" r=\"5\"/>\n";
      markup_.label("subscription-label", x + 8, y + 4, "start", "subscribed");
      out_ += "</g>\n";
    }
  }

  void writeNotifications() {
    for (std::size_t k = 0; k < timeline_.notifications.size(); ++k) {
      const TimelineNotification& notification = timeline_.notifications[k];
      const std::optional<std::size_t> worker = laneOf(TimelineLane::Role::Worker, notification.thread);
      const std::optional<std::size_t> lane = observerLane(notification.observer);
      // An arrow needs both ends, the thread that called and the observer that heard.
      if (!worker || !lane) continue;
      const double y = rows_.y(notificationRows_[k], notification.atMs);
      const char* value = notification.value ? "on" : "off";
      std::string tip = notification.observer + " heard " + value + " at " + ms(notification.atMs) +
                        ", called on " + notification.thread;
      if (notification.preparePass) {
        // This goes before the delay: in the prepare pass linkCauses looks for no cause, even if
        // the record has a delay.
        tip += "\nthe prepare step's pass: every listed observer hears the flag";
      } else if (notification.delayMs) {
        tip += "\n" + ms(*notification.delayMs) + " after ";
        // The cause may be missing although the delay is known, for example when its event was
        // left out; the tooltip then gives the delay without naming the event. Otherwise the
        // position is valid, because causes are linked again after a cut.
        tip += notification.cause ? "the sending of " + eventName(timeline_.events[*notification.cause])
                                  : std::string("the sending of the event taken as its cause");
      }
      out_ += std::string("<g class=\"arrow notification ") + value +
              (notification.preparePass ? " prepare" : "") + "\">\n";
      markup_.title(tip);
      const double from = laneX(*worker);
      const double to = laneX(*lane);
      markup_.line(from, y, to, y, notification.value ? "head-on" : "head-off");
      // The value stands beside the arrow head, 10 pixels before the observer's lane, and is
      // anchored so that it runs back along the arrow from either side.
      markup_.label("value", to + (to > from ? -10 : 10), y - 3, to > from ? "end" : "start",
                    notification.preparePass ? std::string(value) + " (prepare)" : std::string(value));
      out_ += "</g>\n";
    }
  }

  const Timeline& timeline_;
  std::string& out_;
  Markup markup_;
  Rows rows_;
  // Each mark's row, in the order of the timeline's lists.
  std::vector<std::pair<Rows::Handle, Rows::Handle>> stepRows_;  // called, ended
  std::vector<Rows::Handle> eventRows_;
  std::vector<Rows::Handle> notificationRows_;
  std::vector<Rows::Handle> subscriptionRows_;
  std::vector<Rows::Handle> lineRows_;
  // Set by layOut from the number of lanes and shared by the lane header and the chart.
  double width_ = 0;
};

}  // namespace

// A posted step is one confirmed on a thread other than the framework's. Both the page header and
// the chart's attributes take their number from here, so they cannot differ.
std::size_t Timeline::postedSteps() const {
  return static_cast<std::size_t>(std::count_if(
      steps.begin(), steps.end(), [](const TimelineStep& step) { return step.posted; }));
}

// Reads the records in one pass and throws an error tied to the record at the first one out of
// place. Types it does not know are passed over. The lists are filled in record order and sorted
// only at the end.
Timeline readTimeline(const std::vector<RunRecord>& records) {
  Timeline timeline;
  bool started = false;
  bool ended = false;
  // The positions hold only while the loop appends to timeline.events; the sort after it moves the
  // events, and this map is not used from there on.
  std::map<std::uint64_t, std::size_t> eventAt;  // an event's index, its position
  // A step record names no scenario line, so this tracks the last one seen and each step keeps a
  // copy as its place in the scenario.
  std::string where = "before the scenario's first line";
  // Not asked of every type: an error, left_out, stress or end record passes without a start, so a
  // run that failed before it began can still be read.
  const auto requireStart = [&started](const RunRecord& record) {
    if (!started) throw record.error("a " + quotedText(record.type()) + " record before the run's 'start' record");
  };

  for (const RunRecord& record : records) {
    // The end record must be the last, whatever the type of the one after it.
    if (ended) throw record.error("a record after the run's 'end' record");
    const std::string& type = record.type();
    if (type == "start") {
      if (started) throw record.error("a second 'start' record");
      started = true;
      timeline.run = record.text("run");
      timeline.module = record.text("module");
      timeline.frameworkThread = record.text("framework_thread");
    } else if (type == "stress") {
      where = "during the stress run";
    } else if (type == "step") {
      requireStart(record);
      TimelineStep step;
      step.name = record.text("step");
      step.confirmed = record.boolean("confirmed");
      step.endedMs = record.timeMs();
      if (step.confirmed) {
        // The record is stamped when the step ends, so the call lies the waiting time before it:
        // stamped at 12.5 with a wait of 2.25, the step was called at 10.25.
        step.calledMs = step.endedMs - record.number("wait_ms");
        step.confirmedOn = record.text("thread");
        // Compares with the thread named in the start record, which is why a step may not come
        // before it.
        step.posted = step.confirmedOn != timeline.frameworkThread;
      } else {
        step.calledMs = step.endedMs - record.number("timeout_ms");
      }
      step.where = where;
      timeline.steps.push_back(std::move(step));
    } else if (type == "subscribe") {
      requireStart(record);
      TimelineSubscription subscription;
      subscription.observer = record.text("observer");
      subscription.thread = record.text("thread");
      subscription.line = record.optionalCount("line");
      subscription.atMs = record.timeMs();
      if (subscription.line) where = "after line " + std::to_string(*subscription.line);
      timeline.subscriptions.push_back(std::move(subscription));
    } else if (type == "event") {
      requireStart(record);
      TimelineEvent event;
      event.index = record.count("index");
      // Takes the position the event is about to get. emplace leaves an index already present
      // alone and reports that, which is how a duplicate shows.
      if (!eventAt.emplace(event.index, timeline.events.size()).second) {
        throw record.error("a second event record for event " + std::to_string(event.index));
      }
      event.line = record.optionalCount("line");
      event.operation = record.text("event");
      event.label = eventLabel(event.operation, record.optionalInteger("value"),
                               record.optionalText("name"), record.optionalText("text"));
      event.sets = flagValueSetBy(event.operation);
      event.thread = record.text("thread");
      event.sentMs = record.timeMs();
      if (event.line) where = "after line " + std::to_string(*event.line);
      timeline.events.push_back(std::move(event));
    } else if (type == "handled") {
      const std::uint64_t index = record.count("index");
      const auto at = eventAt.find(index);
      // A handling time must follow its event in the file, since the event is looked up among
      // those read so far.
      if (at == eventAt.end()) {
        throw record.error("a handling time for event " + std::to_string(index) +
                           ", which no event record before it announced");
      }
      TimelineEvent& event = timeline.events[at->second];
      // An event can be handled once, so a second time would mean that two records disagree.
      if (event.handledByMs) {
        throw record.error("a second handling time for event " + std::to_string(index));
      }
      event.handledByMs = record.number("handled_by_ms");
      event.handledOn = record.text("thread");
    } else if (type == "flag") {
      requireStart(record);
      TimelineNotification notification;
      notification.observer = record.text("observer");
      notification.value = record.boolean("value");
      notification.thread = record.text("thread");
      notification.preparePass = record.boolean("prepare");
      // The delay may be absent; linkCauses then leaves the notification without a cause.
      notification.delayMs = record.optionalNumber("delay_ms");
      notification.atMs = record.timeMs();
      timeline.notifications.push_back(std::move(notification));
    } else if (type == "prepare") {
      requireStart(record);
      const std::uint64_t line = record.count("line");
      // Start and end are the same moment here, which draws as a short mark and not as a bar.
      timeline.scenarioLines.push_back(
          {static_cast<std::size_t>(line), "prepare", record.timeMs(), record.timeMs()});
      where = "line " + std::to_string(line) + ": prepare";
    } else if (type == "pause") {
      requireStart(record);
      const std::uint64_t line = record.count("line");
      const std::uint64_t pauseMs = record.count("ms");
      // The end is reckoned from the length of the pause as written: one of 250 ms recorded at
      // 1000 lasts until 1250 on the chart.
      timeline.scenarioLines.push_back({static_cast<std::size_t>(line),
                                        "pause " + std::to_string(pauseMs) + " ms",
                                        record.timeMs(),
                                        record.timeMs() + static_cast<double>(pauseMs)});
      where = "after line " + std::to_string(line);
    } else if (type == "left_out") {
      // A stretch the run itself left out of its records. linkCauses needs it to know that a cause
      // may be missing there.
      TimelineGap gap;
      gap.events = record.count("events");
      gap.notifications = record.count("notifications");
      gap.fromMs = record.number("from_ms");
      gap.toMs = record.number("to_ms");
      timeline.gaps.push_back(gap);
    } else if (type == "error") {
      timeline.errors.push_back(record.text("message"));
    } else if (type == "end") {
      timeline.success = record.optionalBoolean("success");
      ended = true;
    }
  }
  if (!ended) {
    throw RunError(records.empty() ? 0 : records.back().line(),
                   "the run stops after this record, without its 'end' record: the file is "
                   "cut short");
  }
  // Stable, so notifications with the same time keep the order in which they were recorded, and so
  // their order on the page.
  std::stable_sort(timeline.notifications.begin(), timeline.notifications.end(),
                   [](const TimelineNotification& a, const TimelineNotification& b) {
                     return a.atMs < b.atMs;
                   });
  // cutToEdges takes the first and last events by position and therefore needs them in order of
  // time. Sorting has to come before the linking, because a cause is stored as a position.
  std::stable_sort(timeline.events.begin(), timeline.events.end(),
                   [](const TimelineEvent& a, const TimelineEvent& b) { return a.sentMs < b.sentMs; });
  // The cut needs the causes to decide which notifications go with the dropped events. The lanes
  // come last, so a thread whose events were all dropped gets no empty lane.
  linkCauses(timeline);
  cutToEdges(timeline);
  addLanes(timeline);
  return timeline;
}

std::string timelinePage(const Timeline& timeline) {
  std::string page;
  // The writer lives only for this statement; the page it refers to outlives it.
  PageWriter(timeline, page).write();
  return page;
}

}  // namespace kiv::host
