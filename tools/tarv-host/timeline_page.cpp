#include "timeline.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <set>
#include <utility>

#include "record.h"
#include "scenario.h"
#include "timeline_markup.h"

namespace kiv::host {
namespace {

constexpr double kAxisWidth = 120;   // the time axis, left of the lanes
constexpr double kLaneWidth = 180;
constexpr double kRightMargin = 40;
constexpr double kTop = 20;          // above the first row
constexpr double kBottom = 40;       // below the last row
constexpr double kPixelsPerMs = 40;  // where moments are far enough apart
constexpr double kMinRow = 18;       // the least distance between two moments
constexpr double kMaxRow = 80;       // longer stretches are shortened to this
constexpr double kGapRow = 56;       // the height of a stretch left out
constexpr double kLabelSpacing = 18; // between two times written on the axis
constexpr double kHeaderHeight = 52;
constexpr std::size_t kLabelLength = 40;  // characters of a label; the tooltip has them all
constexpr double kNameFont = 12;     // the lane names' font size, in pixels
constexpr double kFont = 11;         // other texts'

std::string ms(double value) { return formatMs(value) + " ms"; }

// `text` cut to `length` characters (not bytes) with an ellipsis.
std::string shortened(const std::string& text, std::size_t length) {
  std::size_t characters = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    if ((static_cast<unsigned char>(text[at]) & 0xc0) == 0x80) continue;  // inside a character
    if (characters == length) return text.substr(0, at) + "\xe2\x80\xa6";  // U+2026
    ++characters;
  }
  return text;
}

// Times to the microsecond, as the records keep them: equal times share a row.
std::int64_t microseconds(double milliseconds) {
  return static_cast<std::int64_t>(std::llround(milliseconds * 1000.0));
}

// Where each moment of the chart goes down the page. A mark with a label or a level arrow
// gets a row of its own, also when other marks share its microsecond (events of several
// engine threads, the notifications of one change), so that nothing is drawn over another;
// the end of a slanted arrow shares the row of whatever else happens then.
class Rows {
 public:
  using Handle = std::uint64_t;

  Handle own(double milliseconds) {
    const Handle handle = ++handles_;
    entries_.push_back({microseconds(milliseconds), handle});
    return handle;
  }
  void addShared(double milliseconds) { entries_.push_back({microseconds(milliseconds), 0}); }
  void gap(const TimelineGap& gap) {
    addShared(gap.fromMs);
    addShared(gap.toMs);
    gapStarts_.insert(microseconds(gap.fromMs));
  }

  void layOut() {
    std::sort(entries_.begin(), entries_.end());
    entries_.erase(std::unique(entries_.begin(), entries_.end()), entries_.end());
    y_.resize(entries_.size());
    shortenedAfter_.assign(entries_.size(), false);
    double y = kTop;
    for (std::size_t k = 0; k < entries_.size(); ++k) {
      if (k != 0) {
        const std::int64_t before = entries_[k - 1].first;
        double step = static_cast<double>(entries_[k].first - before) / 1000.0 * kPixelsPerMs;
        if (step > kMaxRow) {
          step = kMaxRow;
          shortenedAfter_[k - 1] = true;
        }
        step = std::max(step, kMinRow);
        if (gapStarts_.count(before) != 0 && entries_[k].first != before) step = std::max(step, kGapRow);
        y += step;
      }
      y_[k] = y;
    }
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

  double yOf(const Entry& entry) const {
    const auto at = std::lower_bound(entries_.begin(), entries_.end(), entry);
    if (at == entries_.end()) return y_.empty() ? kTop : y_.back();
    return y_[static_cast<std::size_t>(at - entries_.begin())];
  }

  std::vector<Entry> entries_;
  Handle handles_ = 0;
  std::vector<double> y_;
  std::vector<bool> shortenedAfter_;
  std::set<std::int64_t> gapStarts_;
  double bottom_ = kTop + kBottom;
};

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
.worst text { fill: #c92a2a; }
)";

const char* roleText(const TimelineLane& lane) {
  switch (lane.role) {
    case TimelineLane::Role::Framework: return "framework thread";
    case TimelineLane::Role::Engine: return "engine thread";
    case TimelineLane::Role::Worker: return "the module's worker";
    case TimelineLane::Role::Subscriber: return "subscriber";
  }
  return "";
}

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

// Keeps the right end of every label drawn, so that the SVG is made wide enough for them.
class Extent {
 public:
  void text(double x, const char* anchor, std::string_view content, double font) {
    const double width = textWidth(characterCount(content), font);
    const std::string_view how(anchor);
    right_ = std::max(right_, how == "start" ? x + width : how == "middle" ? x + width / 2 : x);
  }
  double right() const { return right_; }

 private:
  double right_ = 0;
};

// The sequence chart: one lane per thread, time running down.
class SequenceChart {
 public:
  explicit SequenceChart(const Timeline& timeline) : timeline_(timeline) {}

  void write(Markup& page) {
    layOut();
    std::string body;
    Markup markup(body);
    writeChart(markup);
    const double width = std::max(width_, extent_.right() + 8);
    writeLaneHeader(page, width);
    page.beginSvg(Attributes()
                      .add("id", "chart")
                      .add("width", width)
                      .add("height", rows_.bottom())
                      .add("data-posted-steps", timeline_.postedSteps())
                      .add("data-events", timeline_.events.size())
                      .add("data-notifications", timeline_.notifications.size())
                      .add("data-events-left-out", leftOutEvents(timeline_))
                      .add("data-notifications-left-out", leftOutNotifications(timeline_)));
    page.title("tarv-host timeline: " + runText(timeline_));
    page.arrowHeads({"step", "event", "on", "off"});
    page.fragment(body);
    page.close();
  }

 private:
  void layOut() {
    for (const TimelineStep& step : timeline_.steps) {
      stepRows_.emplace_back(rows_.own(step.calledMs), rows_.own(step.endedMs));
    }
    for (const TimelineEvent& event : timeline_.events) {
      eventRows_.push_back(rows_.own(event.sentMs));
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
    for (const TimelineProblem& problem : timeline_.problems) {
      if (problem.atMs) problemRows_.push_back(rows_.own(*problem.atMs));
    }
    for (const TimelineGap& gap : timeline_.gaps) rows_.gap(gap);
    rows_.layOut();
    // Each lane is wide enough for its name and its role.
    laneWidth_ = kLaneWidth;
    for (const TimelineLane& lane : timeline_.lanes) {
      laneWidth_ = std::max({laneWidth_, textWidth(characterCount(laneName(lane)), kNameFont) + 16,
                             textWidth(characterCount(laneRole(lane)), kFont) + 16});
    }
    width_ = kAxisWidth + laneWidth_ * static_cast<double>(timeline_.lanes.size()) + kRightMargin;
  }

  static std::string laneName(const TimelineLane& lane) {
    return lane.thread.empty() ? "observer " + lane.observer : lane.thread;
  }
  static std::string laneRole(const TimelineLane& lane) {
    if (lane.role == TimelineLane::Role::Subscriber) return "observer " + lane.observer;
    return roleText(lane);
  }

  double laneX(std::size_t lane) const {
    return kAxisWidth + laneWidth_ * (static_cast<double>(lane) + 0.5);
  }

  std::optional<std::size_t> laneOf(TimelineLane::Role role, const std::string& thread) const {
    for (std::size_t k = 0; k < timeline_.lanes.size(); ++k) {
      if (timeline_.lanes[k].role == role && timeline_.lanes[k].thread == thread) return k;
    }
    return std::nullopt;
  }
  std::optional<std::size_t> observerLane(const std::string& observer) const {
    for (std::size_t k = 0; k < timeline_.lanes.size(); ++k) {
      if (timeline_.lanes[k].role == TimelineLane::Role::Subscriber &&
          timeline_.lanes[k].observer == observer) {
        return k;
      }
    }
    return std::nullopt;
  }

  // A label, kept in the chart's extent.
  void label(Markup& markup, const char* cssClass, double x, double y, const char* anchor,
             const std::string& content) {
    extent_.text(x, anchor, content, kFont);
    markup.label(cssClass, x, y, anchor, content);
  }

  void writeLaneHeader(Markup& page, double width) {
    page.open("div", Attributes::ofClass("lanes"));
    page.beginSvg(Attributes().add("class", "lane-names").add("width", width).add("height", kHeaderHeight));
    page.label("lane-role", kAxisWidth - 12, 34, "end", "time (ms)");
    for (std::size_t k = 0; k < timeline_.lanes.size(); ++k) {
      const TimelineLane& lane = timeline_.lanes[k];
      page.open("g", Attributes::ofClass("lane-label"));
      page.title(laneName(lane) + ": " + laneRole(lane));
      page.label("lane-name", laneX(k), 20, "middle", laneName(lane));
      page.label("lane-role", laneX(k), 38, "middle", laneRole(lane));
      page.close();
    }
    page.close();
    page.close();
  }

  void writeChart(Markup& markup) {
    writeAxis(markup);
    writeGaps(markup);
    writeScenarioLines(markup);
    writeSteps(markup);
    writeEvents(markup);
    writeSubscriptions(markup);
    writeNotifications(markup);
    writeProblems(markup);
  }

  void writeAxis(Markup& markup) {
    const double bottom = rows_.bottom();
    markup.open("g", Attributes::ofClass("time-axis"));
    markup.line(kAxisWidth - 6, 0, kAxisWidth - 6, bottom);
    double lastLabel = -kLabelSpacing;
    for (std::size_t k = 0; k < rows_.size(); ++k) {
      const double y = rows_.yAt(k);
      if (y - lastLabel >= kLabelSpacing) {
        markup.line(kAxisWidth - 10, y, kAxisWidth - 6, y);
        markup.label("time", kAxisWidth - 12, y + 3.5, "end", formatMs(rows_.msAt(k)));
        lastLabel = y;
      }
      if (rows_.shortenedAfter(k) && k + 1 < rows_.size()) {
        // A break in the axis, with the time it stands for.
        const double next = rows_.yAt(k + 1);
        const double stretch = rows_.msAt(k + 1) - rows_.msAt(k);
        markup.open("g", Attributes::ofClass("shortened"));
        markup.title(ms(stretch) + " shortened, from " + ms(rows_.msAt(k)) + " to " +
                     ms(rows_.msAt(k + 1)));
        markup.line(kAxisWidth - 6, y + (next - y) * 0.3, kAxisWidth - 6, y + (next - y) * 0.7);
        markup.label("stretch", kAxisWidth - 12, (y + next) / 2 + 3.5, "end", "+" + ms(stretch));
        markup.close();
      }
    }
    for (std::size_t k = 0; k < timeline_.lanes.size(); ++k) {
      markup.open("g", Attributes::ofClass("lane"));
      markup.line(laneX(k), 0, laneX(k), bottom);
      markup.close();
    }
    markup.close();
  }

  void writeGaps(Markup& markup) {
    for (const TimelineGap& gap : timeline_.gaps) {
      const double top = rows_.shared(gap.fromMs);
      const double height = std::max(rows_.shared(gap.toMs) - top, kGapRow);
      markup.open("g", Attributes::ofClass("gap"));
      const std::string what = std::to_string(gap.events) + " events and " +
                               std::to_string(gap.notifications) + " notifications left out";
      markup.title(what + ", from " + ms(gap.fromMs) + " to " + ms(gap.toMs));
      markup.rect(kAxisWidth, top + 4, width_ - kAxisWidth - kRightMargin / 2, height - 8);
      label(markup, "gap-label", kAxisWidth + 12, top + 22, "start", what);
      markup.close();
    }
  }

  void writeScenarioLines(Markup& markup) {
    const std::optional<std::size_t> framework =
        laneOf(TimelineLane::Role::Framework, timeline_.frameworkThread);
    if (!framework) return;
    const double x = laneX(*framework);
    for (std::size_t k = 0; k < timeline_.scenarioLines.size(); ++k) {
      const TimelineScenarioLine& line = timeline_.scenarioLines[k];
      const double top = rows_.y(lineRows_[k], line.atMs);
      const double bottom = std::max(rows_.shared(line.untilMs), top);
      markup.open("g", Attributes::ofClass("scenario-line"));
      std::string tip = "line " + std::to_string(line.line) + ": " + line.text + ", at " + ms(line.atMs);
      if (line.untilMs > line.atMs) tip += " until " + ms(line.untilMs);
      markup.title(tip);
      markup.rect(x - 9, top - 3, 4, bottom - top + 6);
      // Above its row, as every label beside a lane is, so that the next row's stays clear.
      label(markup, "scenario", x + 8, top - 3, "start",
            "line " + std::to_string(line.line) + ": " + shortened(line.text, 24));
      markup.close();
    }
  }

  void writeSteps(Markup& markup) {
    const std::optional<std::size_t> framework =
        laneOf(TimelineLane::Role::Framework, timeline_.frameworkThread);
    if (!framework) return;
    const double x = laneX(*framework);
    for (std::size_t k = 0; k < timeline_.steps.size(); ++k) {
      const TimelineStep& step = timeline_.steps[k];
      const double called = rows_.y(stepRows_[k].first, step.calledMs);
      const double ended = rows_.y(stepRows_[k].second, step.endedMs);
      const std::string calledText = step.name + " called at " + ms(step.calledMs) + " on " +
                                     timeline_.frameworkThread + "\n" + step.where;
      std::string endText;
      if (!step.confirmed) {
        endText = step.name + " NOT confirmed: the host gave up waiting at " + ms(step.endedMs) +
                  ", " + ms(step.endedMs - step.calledMs) + " after the call";
      } else {
        endText = step.name + " confirmed on " + step.confirmedOn + ", seen by the framework at " +
                  ms(step.endedMs) + ", " + ms(step.endedMs - step.calledMs) + " after the call";
      }
      markup.open("g", Attributes::ofClass(step.confirmed ? "mark step" : "mark step unconfirmed"));
      markup.title(calledText + "\n" + endText);
      markup.rect(x - 4, called - 4, 8, std::max(ended - called, 0.0) + 8);
      label(markup, "step-name", x + 8, called - 3, "start",
            step.confirmed ? step.name : step.name + ": NOT confirmed");
      markup.close();
      if (!step.posted) continue;
      const std::optional<std::size_t> worker = laneOf(TimelineLane::Role::Worker, step.confirmedOn);
      if (!worker) continue;
      const double workerX = laneX(*worker);
      markup.open("g", Attributes::ofClass("arrow step step-call"));
      markup.title(calledText + "\nposted to the module's worker, " + step.confirmedOn);
      markup.line(x + 4, called, workerX, called, "head-step");
      markup.close();
      markup.open("g", Attributes::ofClass("arrow step step-confirmation"));
      markup.title(endText + "\n" + step.where);
      markup.line(workerX, ended, x + 4, ended, "head-step");
      markup.close();
    }
  }

  std::string eventName(const TimelineEvent& event) const {
    if (event.line) return "line " + std::to_string(*event.line) + ": " + event.label;
    return "event " + std::to_string(event.index + 1) + ": " + event.label;
  }

  void writeEvents(Markup& markup) {
    for (std::size_t k = 0; k < timeline_.events.size(); ++k) {
      const TimelineEvent& event = timeline_.events[k];
      const std::optional<std::size_t> engine = laneOf(TimelineLane::Role::Engine, event.thread);
      if (!engine) continue;
      const double x = laneX(*engine);
      const double sent = rows_.y(eventRows_[k], event.sentMs);
      std::string tip = eventName(event) + " (" + event.operation + ")\nsent at " +
                        ms(event.sentMs) + " by " + event.thread;
      double endX = x + laneWidth_ / 2;
      double endY = sent;
      const std::optional<std::size_t> worker = laneOf(TimelineLane::Role::Worker, event.handledOn);
      if (event.firstEffect) {
        // Where the worker began handling it: its first notification.
        const TimelineNotification& first = timeline_.notifications[*event.firstEffect];
        if (const auto notifier = laneOf(TimelineLane::Role::Worker, first.thread)) {
          endX = laneX(*notifier);
          endY = std::max(rows_.y(notificationRows_[*event.firstEffect], first.atMs), sent);
        }
        tip += "\nthe worker began handling it by " + ms(first.atMs) + " (its first notification), " +
               ms(first.atMs - event.sentMs) + " after it was sent";
      }
      if (event.handledByMs && worker) {
        if (!event.firstEffect) {
          endX = laneX(*worker);
          endY = std::max(rows_.shared(*event.handledByMs), sent);
        }
        tip += "\nhandled by the worker " + event.handledOn + " by " + ms(*event.handledByMs) +
               " at the latest, " + ms(*event.handledByMs - event.sentMs) +
               " after it was sent (an upper bound: when a marker task posted behind it ran)";
      } else {
        tip += "\nits handling was not recorded";
      }
      markup.open("g", Attributes::ofClass("arrow event"));
      markup.title(tip);
      markup.line(x, sent, endX, endY, "head-event");
      label(markup, "event-label", x + (endX > x ? 6 : -6), sent - 4, endX > x ? "start" : "end",
            shortened(event.label, kLabelLength));
      markup.close();
    }
  }

  void writeSubscriptions(Markup& markup) {
    for (std::size_t k = 0; k < timeline_.subscriptions.size(); ++k) {
      const TimelineSubscription& subscription = timeline_.subscriptions[k];
      const std::optional<std::size_t> lane = observerLane(subscription.observer);
      if (!lane) continue;
      const double x = laneX(*lane);
      const double y = rows_.y(subscriptionRows_[k], subscription.atMs);
      std::string tip = (subscription.line ? "line " + std::to_string(*subscription.line) + ": " : std::string()) +
                        "subscribe " + subscription.observer + ", from thread " + subscription.thread +
                        "\n" + (subscription.line ? "listed by the worker by " : "subscribed at ") +
                        ms(subscription.atMs);
      markup.open("g", Attributes::ofClass("mark subscription"));
      markup.title(tip);
      markup.circle(x, y, 5);
      label(markup, "subscription-label", x + 8, y + 4, "start", "subscribed");
      markup.close();
    }
  }

  void writeNotifications(Markup& markup) {
    for (std::size_t k = 0; k < timeline_.notifications.size(); ++k) {
      const TimelineNotification& notification = timeline_.notifications[k];
      const std::optional<std::size_t> worker = laneOf(TimelineLane::Role::Worker, notification.thread);
      const std::optional<std::size_t> lane = observerLane(notification.observer);
      if (!worker || !lane) continue;
      const double y = rows_.y(notificationRows_[k], notification.atMs);
      const char* value = notification.value ? "on" : "off";
      std::string tip = notification.observer + " heard " + value + " at " + ms(notification.atMs) +
                        ", called on " + notification.thread;
      if (notification.preparePass) {
        tip += "\nthe prepare step's pass: every listed observer hears the flag";
      } else if (notification.delayMs) {
        tip += "\n" + ms(*notification.delayMs) + " after ";
        tip += notification.cause ? "the sending of " + eventName(timeline_.events[*notification.cause])
                                  : std::string("the sending of the event taken as its cause");
      }
      markup.open("g", Attributes::ofClass(std::string("arrow notification ") + value +
                                           (notification.preparePass ? " prepare" : "")));
      markup.title(tip);
      const double from = laneX(*worker);
      const double to = laneX(*lane);
      markup.line(from, y, to, y, notification.value ? "head-on" : "head-off");
      label(markup, "value", to + (to > from ? -10 : 10), y - 3, to > from ? "end" : "start",
            notification.preparePass ? std::string(value) + " (prepare)" : std::string(value));
      markup.close();
    }
  }

  // Why the run failed, where the reason has a time: a line across the lanes.
  void writeProblems(Markup& markup) {
    std::size_t row = 0;
    for (const TimelineProblem& problem : timeline_.problems) {
      if (!problem.atMs) continue;
      const double y = rows_.y(problemRows_[row++], *problem.atMs);
      markup.open("g", Attributes::ofClass("problem"));
      markup.title(problem.text + ", at " + ms(*problem.atMs));
      markup.line(kAxisWidth, y, width_ - kRightMargin / 2, y);
      label(markup, "problem-label", kAxisWidth + 4, y - 4, "start", shortened(problem.text, 60));
      markup.close();
    }
  }

  const Timeline& timeline_;
  Rows rows_;
  // Each mark's row, in the order of the timeline's lists.
  std::vector<std::pair<Rows::Handle, Rows::Handle>> stepRows_;  // called, ended
  std::vector<Rows::Handle> eventRows_;
  std::vector<Rows::Handle> notificationRows_;
  std::vector<Rows::Handle> subscriptionRows_;
  std::vector<Rows::Handle> lineRows_;
  std::vector<Rows::Handle> problemRows_;
  double laneWidth_ = kLaneWidth;
  double width_ = 0;
  Extent extent_;
};

// A stress run's summary and its overview: the whole run on a time axis across the page,
// compressed to the run's length in bins of equal time.
class StressOverview {
 public:
  StressOverview(const Timeline& timeline, const TimelineStress& stress)
      : timeline_(timeline), stress_(stress) {}

  static void writeSummary(Markup& markup, const TimelineStress& stress) {
    markup.open("section", Attributes::ofClass("stress-summary").add("id", "stress-summary"));
    markup.element("h2", {}, "Stress run");
    markup.element("p", {},
                   std::to_string(stress.events) + " events from " + std::to_string(stress.threads) +
                       " engine threads to " + std::to_string(stress.observers) +
                       " observers, and one last event the host sends once they are all sent.");
    if (!stress.profiled) {
      markup.element("p", Attributes::ofClass("no-profile"),
                     "The run ended before it wrote its profile: there is no overview of the "
                     "whole run, only the events its window recorded.");
      markup.close();
      return;
    }
    markup.open("table", Attributes::ofClass("summary engines").add("id", "engines"));
    markup.open("tr");
    for (const char* head : {"engine thread", "events sent", "first sent (ms)", "last sent (ms)",
                             "its last handled by (ms)"}) {
      markup.element("th", {}, head);
    }
    markup.close();
    for (const TimelineEngineThread& engine : stress.engines) {
      markup.open("tr", Attributes().add("data-thread", engine.thread).add("data-events", engine.events));
      markup.element("td", {}, engine.thread);
      markup.element("td", {}, std::to_string(engine.events));
      markup.element("td", {}, engine.events != 0 ? formatMs(engine.firstSentMs) : "-");
      markup.element("td", {}, engine.events != 0 ? formatMs(engine.lastSentMs) : "-");
      markup.element("td", {}, engine.handledByMs ? formatMs(*engine.handledByMs) : "not recorded");
      markup.close();
    }
    markup.close();
    markup.open("table", Attributes::ofClass("summary observers").add("id", "observer-delays"));
    markup.open("tr");
    for (const char* head : {"observer", "calls heard", "delays", "median (ms)", "90 % (ms)",
                             "99 % (ms)", "most (ms)"}) {
      markup.element("th", {}, head);
    }
    markup.close();
    for (const TimelineObserverDelays& observer : stress.observerDelays) {
      markup.open("tr", Attributes().add("data-observer", observer.observer).add("data-heard", observer.heard));
      markup.element("td", {}, observer.observer);
      markup.element("td", {}, std::to_string(observer.heard));
      markup.element("td", {}, std::to_string(observer.samples));
      for (const double value : {observer.p50Ms, observer.p90Ms, observer.p99Ms, observer.maxMs}) {
        markup.element("td", {}, observer.samples != 0 ? formatMs(value) : "-");
      }
      markup.close();
    }
    markup.close();
    markup.element("p", Attributes::ofClass("delays-note"),
                   "A delay runs from an event's sending to the observer's call that it caused "
                   "(the last event setting that value sent before the call).");
    if (stress.stall) {
      markup.element("p", Attributes::ofClass("stall").add("id", "stall"),
                     "Longest stall: for " + ms(stress.stall->toMs - stress.stall->fromMs) +
                         ", from " + ms(stress.stall->fromMs) + " to " + ms(stress.stall->toMs) +
                         ", events waited and no observer heard anything (" +
                         std::to_string(stress.stall->eventsSent) +
                         " events were sent meanwhile, the first at its start).");
    }
    if (const TimelineBin* worst = worstBin(stress)) {
      markup.element("p", Attributes::ofClass("worst").add("id", "worst"),
                     "Worst delay to the first observer to hear a change: " + ms(*worst->maxMs) +
                         ", heard between " + ms(worst->fromMs) + " and " + ms(worst->toMs) + ".");
    }
    markup.close();
  }

  void write(Markup& page) {
    if (!stress_.profiled || stress_.bins.empty()) return;
    layOut();
    std::string body;
    Markup markup(body);
    writeMarks(markup);
    writeRates(markup);
    writeBand(markup);
    writeTimeAxis(markup);
    page.open("section", Attributes::ofClass("overview"));
    page.element("h2", {}, "The whole run");
    page.element("p", Attributes::ofClass("overview-key"),
                 "Time runs across, from the first event sent to the last handled, in " +
                     std::to_string(stress_.bins.size()) + " bins of " +
                     ms(stress_.bins.front().toMs - stress_.bins.front().fromMs) +
                     ". A bar is the events an engine thread sent in its bin, or the changes the "
                     "observers heard; the band spans the least to the most delay to the first "
                     "observer to hear a change in its bin, the line through it is the median. "
                     "Hover over a bar or the band for its numbers.");
    std::size_t heard = 0;
    for (const TimelineBin& bin : stress_.bins) heard += bin.heard;
    page.beginSvg(Attributes()
                      .add("id", "overview")
                      .add("width", std::max(width_, extent_.right() + 8))
                      .add("height", height_)
                      .add("data-bins", stress_.bins.size())
                      .add("data-events", drawnEvents_)
                      .add("data-changes", heard));
    page.title("the whole run, " + ms(stress_.bins.back().toMs - stress_.bins.front().fromMs));
    page.fragment(body);
    page.close();
    page.close();
  }

 private:
  static constexpr double kRateRow = 26;
  static constexpr double kBand = 120;
  static constexpr double kMarkLine = 16;

  static const TimelineBin* worstBin(const TimelineStress& stress) {
    const TimelineBin* worst = nullptr;
    for (const TimelineBin& bin : stress.bins) {
      if (bin.maxMs && (worst == nullptr || *bin.maxMs > *worst->maxMs)) worst = &bin;
    }
    return worst;
  }

  void layOut() {
    double names = textWidth(characterCount("delay to the first observer"), kNameFont);
    for (const TimelineEngineThread& engine : stress_.engines) {
      names = std::max(names, textWidth(characterCount(engine.thread), kNameFont));
    }
    left_ = names + 24;
    binWidth_ = std::clamp(900.0 / static_cast<double>(stress_.bins.size()), 3.0, 12.0);
    right_ = left_ + binWidth_ * static_cast<double>(stress_.bins.size());
    marks_ = (stress_.stall ? 1 : 0) + (worstBin(stress_) != nullptr ? 1 : 0);
    for (const TimelineProblem& problem : timeline_.problems) marks_ += problem.atMs ? 1 : 0;
    ratesTop_ = 8 + kMarkLine * static_cast<double>(marks_) + 8;
    bandTop_ = ratesTop_ + kRateRow * static_cast<double>(stress_.engines.size() + 1) + 12;
    height_ = bandTop_ + kBand + 44;
    width_ = right_ + 24;
    for (const TimelineEngineThread& engine : stress_.engines) {
      for (const std::uint64_t sent : engine.sentPerBin) maxRate_ = std::max(maxRate_, sent);
    }
    for (const TimelineBin& bin : stress_.bins) {
      maxRate_ = std::max<std::uint64_t>(maxRate_, bin.heard);
      if (bin.maxMs) maxDelay_ = std::max(maxDelay_, *bin.maxMs);
    }
  }

  double xAt(double atMs) const {
    const double from = stress_.bins.front().fromMs;
    const double to = stress_.bins.back().toMs;
    const double share = to > from ? (atMs - from) / (to - from) : 0;
    return left_ + std::clamp(share, 0.0, 1.0) * (right_ - left_);
  }
  double binX(std::size_t bin) const { return left_ + binWidth_ * static_cast<double>(bin); }
  double delayY(double delayMs) const {
    return bandTop_ + kBand - (maxDelay_ > 0 ? delayMs / maxDelay_ : 0) * kBand;
  }

  void label(Markup& markup, const char* cssClass, double x, double y, const char* anchor,
             const std::string& content, double font = kFont) {
    extent_.text(x, anchor, content, font);
    markup.label(cssClass, x, y, anchor, content);
  }

  // The stall, the worst delay and each reason of failure with a time: each on a line of its
  // own above the rows, so that no two labels meet, with a line down through the rows.
  void writeMarks(Markup& markup) {
    std::size_t line = 0;
    const double bottom = bandTop_ + kBand;
    const auto place = [&](const char* cssClass, double x, double width, const std::string& text,
                           const std::string& tip) {
      const double y = 8 + kMarkLine * static_cast<double>(line++) + 11;
      markup.open("g", Attributes::ofClass(cssClass));
      markup.title(tip);
      if (width > 0) {
        markup.rect(x, y + 4, width, bottom - y - 4);
      } else {
        markup.line(x, y + 4, x, bottom);
      }
      // Beside the mark, on the side with room.
      const double textRight = x + width + 4 + textWidth(characterCount(text), kFont);
      if (textRight <= right_ || x - 4 - textWidth(characterCount(text), kFont) < left_) {
        label(markup, "mark-label", x + width + 4, y, "start", text);
      } else {
        label(markup, "mark-label", x - 4, y, "end", text);
      }
      markup.close();
    };
    if (stress_.stall) {
      const TimelineStall& stall = *stress_.stall;
      const std::string text = "longest stall, " + ms(stall.toMs - stall.fromMs);
      place("stall", xAt(stall.fromMs), std::max(xAt(stall.toMs) - xAt(stall.fromMs), 1.0), text,
            text + ": from " + ms(stall.fromMs) + " to " + ms(stall.toMs) + " events waited and no "
            "observer heard anything; " + std::to_string(stall.eventsSent) + " events were sent meanwhile");
    }
    if (const TimelineBin* worst = worstBin(stress_)) {
      const std::string text = "worst delay, " + ms(*worst->maxMs);
      place("worst", (xAt(worst->fromMs) + xAt(worst->toMs)) / 2, 0, text,
            text + ", heard between " + ms(worst->fromMs) + " and " + ms(worst->toMs));
    }
    for (const TimelineProblem& problem : timeline_.problems) {
      if (!problem.atMs) continue;
      place("problem", xAt(*problem.atMs), 0, shortened(problem.text, 60),
            problem.text + ", at " + ms(*problem.atMs));
    }
  }

  void writeBars(Markup& markup, const std::vector<std::uint64_t>& counts, double top,
                 const std::string& what) {
    for (std::size_t k = 0; k < counts.size() && k < stress_.bins.size(); ++k) {
      if (counts[k] == 0) continue;
      const double height = (kRateRow - 6) * static_cast<double>(counts[k]) / static_cast<double>(maxRate_);
      const TimelineBin& bin = stress_.bins[k];
      markup.open("g", Attributes().add("data-count", static_cast<std::size_t>(counts[k])));
      markup.title(std::to_string(counts[k]) + " " + what + " from " + ms(bin.fromMs) + " to " +
                   ms(bin.toMs));
      markup.rect(binX(k), top + kRateRow - 3 - height, std::max(binWidth_ - 1, 1.0), std::max(height, 1.0));
      markup.close();
    }
  }

  void writeRates(Markup& markup) {
    double top = ratesTop_;
    for (const TimelineEngineThread& engine : stress_.engines) {
      std::uint64_t drawn = 0;
      for (const std::uint64_t sent : engine.sentPerBin) drawn += sent;
      drawnEvents_ += static_cast<std::size_t>(drawn);
      markup.open("g", Attributes::ofClass("rate").add("data-thread", engine.thread)
                           .add("data-events", static_cast<std::size_t>(drawn)));
      markup.title(engine.thread + ": " + std::to_string(drawn) + " events sent");
      label(markup, "row-name", left_ - 8, top + kRateRow - 8, "end", engine.thread, kNameFont);
      writeBars(markup, engine.sentPerBin, top, "events sent by " + engine.thread);
      markup.close();
      top += kRateRow;
    }
    std::vector<std::uint64_t> heard;
    for (const TimelineBin& bin : stress_.bins) heard.push_back(bin.heard);
    markup.open("g", Attributes::ofClass("heard-rate"));
    label(markup, "row-name", left_ - 8, top + kRateRow - 8, "end", "changes heard", kNameFont);
    writeBars(markup, heard, top, "changes heard");
    markup.close();
  }

  void writeBand(Markup& markup) {
    markup.open("g", Attributes::ofClass("band"));
    label(markup, "row-name", left_ - 8, bandTop_ + 12, "end", "delay to the first observer", kNameFont);
    // The delay's scale right of the bins, away from the rows' names.
    for (const double share : {1.0, 0.5, 0.0}) {
      label(markup, "time", right_ + 8, delayY(share * maxDelay_) + 3.5, "start", ms(share * maxDelay_));
      markup.line(right_, delayY(share * maxDelay_), right_ + 4, delayY(share * maxDelay_));
    }
    // The median's line is broken where a bin has no delay.
    std::vector<std::pair<double, double>> medians;
    const auto drawMedians = [&] {
      if (medians.size() > 1) markup.polyline(medians, "median");
      if (medians.size() == 1) {
        markup.polyline({{medians[0].first - binWidth_ / 2, medians[0].second},
                         {medians[0].first + binWidth_ / 2, medians[0].second}}, "median");
      }
      medians.clear();
    };
    for (std::size_t k = 0; k < stress_.bins.size(); ++k) {
      const TimelineBin& bin = stress_.bins[k];
      if (!bin.minMs || !bin.medianMs || !bin.maxMs) {
        drawMedians();
        continue;
      }
      markup.open("g", Attributes::ofClass("delays"));
      markup.title("from " + ms(bin.fromMs) + " to " + ms(bin.toMs) + ": " + std::to_string(bin.heard) +
                   " changes heard, delay least " + ms(*bin.minMs) + ", median " + ms(*bin.medianMs) +
                   ", most " + ms(*bin.maxMs));
      const double top = delayY(*bin.maxMs);
      markup.rect(binX(k), top, binWidth_, std::max(delayY(*bin.minMs) - top, 1.0));
      markup.close();
      medians.emplace_back(binX(k) + binWidth_ / 2, delayY(*bin.medianMs));
    }
    drawMedians();
    markup.close();
  }

  void writeTimeAxis(Markup& markup) {
    const double y = bandTop_ + kBand;
    markup.open("g", Attributes::ofClass("time-axis"));
    markup.line(left_, y, right_, y);
    // As many times as fit without touching.
    const double fromMs = stress_.bins.front().fromMs;
    const double toMs = stress_.bins.back().toMs;
    const double widest = textWidth(characterCount(formatMs(toMs)), 10) + 16;
    const std::size_t ticks = std::max<std::size_t>(1, static_cast<std::size_t>((right_ - left_) / widest));
    for (std::size_t k = 0; k <= ticks; ++k) {
      const double atMs = fromMs + (toMs - fromMs) * static_cast<double>(k) / static_cast<double>(ticks);
      const double x = xAt(atMs);
      markup.line(x, y, x, y + 4);
      // Centred, a little below the delay scale's zero beside the last.
      label(markup, "time", x, y + 18, "middle", formatMs(atMs), 10);
    }
    label(markup, "lane-role", left_, y + 36, "start", "time since the host started (ms)");
    markup.close();
  }

  const Timeline& timeline_;
  const TimelineStress& stress_;
  double left_ = 0;
  double right_ = 0;
  double binWidth_ = 0;
  double ratesTop_ = 0;
  double bandTop_ = 0;
  double height_ = 0;
  double width_ = 0;
  std::size_t marks_ = 0;
  std::uint64_t maxRate_ = 1;
  double maxDelay_ = 0;
  std::size_t drawnEvents_ = 0;
  Extent extent_;
};


class PageWriter {
 public:
  PageWriter(const Timeline& timeline, std::string& out) : timeline_(timeline), markup_(out) {}

  void write() {
    markup_.beginDocument("tarv-host timeline: " + runText(timeline_), kStyle);
    writeHeader();
    if (timeline_.stress) StressOverview(timeline_, *timeline_.stress).write(markup_);
    SequenceChart(timeline_).write(markup_);
    markup_.endDocument();
  }

 private:
  void writeHeader() {
    markup_.open("header", Attributes::ofClass("run"));
    markup_.element("h1", {}, "tarv-host timeline: " + runText(timeline_));
    if (!timeline_.module.empty()) {
      markup_.element("p", Attributes::ofClass("module"), "module library " + timeline_.module);
    }
    std::string ending = "The run's end record gives no verdict.";
    if (timeline_.success) ending = *timeline_.success ? "The run succeeded." : "The run FAILED.";
    if (timeline_.success && !*timeline_.success && timeline_.problems.empty()) {
      ending += " Its records give no reason.";
    }
    markup_.element("p", Attributes::ofClass("outcome").add("id", "outcome"), ending);
    if (!timeline_.problems.empty()) {
      markup_.open("ul", Attributes::ofClass("reasons").add("id", "reasons"));
      for (const TimelineProblem& problem : timeline_.problems) {
        markup_.element("li", {}, problem.atMs ? problem.text + " (at " + ms(*problem.atMs) + ")" : problem.text);
      }
      markup_.close();
    }
    if (timeline_.stress) StressOverview::writeSummary(markup_, *timeline_.stress);
    const std::size_t posted = timeline_.postedSteps();
    markup_.element(
        "p", Attributes::ofClass("counts").add("id", "counts"),
        "Drawn: " + std::to_string(timeline_.steps.size()) + " steps, " + std::to_string(posted) +
            " of them posted to the worker (an arrow there at the call and one back at the "
            "confirmation), " + std::to_string(timeline_.events.size()) + " events, " +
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
      const std::size_t edge = timeline_.stress ? kStressDetailEvents : kTimelineEdgeEvents;
      leftOut += "): the chart shows the first " + std::to_string(edge) + " and the last " +
                 std::to_string(edge) + " events.";
    }
    markup_.element("p", Attributes::ofClass("left-out").add("id", "left-out"), leftOut);
    markup_.open("p", Attributes::ofClass("legend"));
    markup_.element("span", Attributes::ofClass("key key-step"), "steps");
    markup_.text("framework to worker and back; ");
    markup_.element("span", Attributes::ofClass("key key-event"), "events");
    markup_.text("engine thread to worker, ending where the worker began handling the event (its "
                 "first notification), or, without one, when the worker had handled it at the "
                 "latest (when a marker task posted behind it ran); notifications of the flag ");
    markup_.element("span", Attributes::ofClass("key key-on"), "on");
    markup_.text("and ");
    markup_.element("span", Attributes::ofClass("key key-off"), "off");
    markup_.text("worker to observer, dashed for the prepare step's pass. Time runs down in "
                 "milliseconds; each moment has a row, and a white break in the axis marks a "
                 "stretch shortened. Hover over a mark for its exact time, its scenario line "
                 "and the delay since its cause.");
    markup_.close();
    markup_.close();
  }

  const Timeline& timeline_;
  Markup markup_;
};
}  // namespace

std::string timelinePage(const Timeline& timeline) {
  std::string page;
  PageWriter(timeline, page).write();
  return page;
}

}  // namespace kiv::host
