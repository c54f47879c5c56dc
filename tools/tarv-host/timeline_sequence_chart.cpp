/*
 * Draws the sequence chart in two passes. The first registers the moment of each mark with Rows,
 * which sorts the moments and turns them into heights on the page; the second draws the marks,
 * finding each height again through the handle kept from the first. Those handles lie in vectors
 * parallel to the timeline's lists, so both passes must walk the lists in the same order and under
 * the same conditions. The drawing goes into a string of its own first, because the labels decide
 * how wide the surrounding svg has to be.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "record.h"
#include "timeline_markup.h"
#include "timeline_page_parts.h"

namespace kiv::host::page {
namespace {

constexpr double kAxisWidth = 120;  // the time axis, left of the lanes
// The least width of a lane; layOut widens all lanes alike if a name or role needs more.
constexpr double kLaneWidth = 180;
constexpr double kRightMargin = 40;
constexpr double kTop = 20;           // above the first row
constexpr double kBottom = 40;        // below the last row
// With the two limits below, moments less than 0.45 ms apart are spread to 18 pixels and those
// more than 2 ms apart are shortened to 80.
constexpr double kPixelsPerMs = 40;   // where moments are far enough apart
constexpr double kMinRow = 18;        // the least distance between two moments
constexpr double kMaxRow = 80;        // longer stretches are shortened to this
constexpr double kGapRow = 56;        // the height of a stretch left out
constexpr double kLabelSpacing = 18;  // between two times written on the axis
constexpr double kHeaderHeight = 52;
constexpr std::size_t kLabelLength = 40;  // characters of a label; the tooltip has them all

// Times to the microsecond, as the records keep them: equal times share a row.
std::int64_t microseconds(double milliseconds) {
  // Rounds instead of truncating, so that a time a hair below its microsecond in binary still
  // lands on it: 0.9996 ms and 1.0004 ms both give 1000. Registering and looking up a row both go
  // through here, which is what makes the keys match.
  return static_cast<std::int64_t>(std::llround(milliseconds * 1000.0));
}

// Where each moment of the chart goes down the page. A mark with a label or a level arrow
// gets a row of its own, also when other marks share its microsecond (events of several
// engine threads, the notifications of one change), so that nothing is drawn over another;
// the end of a slanted arrow shares the row of whatever else happens then.
class Rows {
 public:
  using Handle = std::uint64_t;

  // Handles start at 1, since 0 marks a shared row. Within one microsecond the rows therefore run:
  // the shared row first, then the marks in the order they were registered.
  Handle own(double milliseconds) {
    const Handle handle = ++handles_;
    entries_.push_back({microseconds(milliseconds), handle});
    return handle;
  }
  // May be called repeatedly for one moment; layOut merges the copies into one row.
  void addShared(double milliseconds) { entries_.push_back({microseconds(milliseconds), 0}); }
  // A gap's first row is its own, so that two gaps at one moment (a stretch drawn between
  // them that the worker handled later) lie one below the other.
  Handle gap(const TimelineGap& gap) {
    // The start is remembered twice, as a time and as a handle, because layOut makes room both
    // after the gap's own row and after the moment it starts at.
    const Handle handle = own(gap.fromMs);
    addShared(gap.toMs);
    gapStarts_.insert(microseconds(gap.fromMs));
    gapRows_.insert(handle);
    return handle;
  }

  // Has to run once, after the last registration and before any lookup: the lookups search sorted
  // entries and index y_, which is filled here.
  void layOut() {
    std::sort(entries_.begin(), entries_.end());
    // Only shared entries can be equal, as own rows differ in their handles, so no mark loses its
    // row.
    entries_.erase(std::unique(entries_.begin(), entries_.end()), entries_.end());
    y_.resize(entries_.size());
    shortenedAfter_.assign(entries_.size(), false);
    double y = kTop;
    for (std::size_t k = 0; k < entries_.size(); ++k) {
      if (k != 0) {
        const std::int64_t before = entries_[k - 1].first;
        // The distance in pixels before limits: 0.1 ms gives 4 and becomes 18, 1 ms gives 40 and
        // stays, 5 ms gives 200 and becomes 80.
        double step = static_cast<double>(entries_[k].first - before) / 1000.0 * kPixelsPerMs;
        if (step > kMaxRow) {
          step = kMaxRow;
          // The flag belongs to the row above the stretch, so that the axis can draw its break
          // between that row and the next.
          shortenedAfter_[k - 1] = true;
        }
        // Rows of the same microsecond have a distance of 0 and are pushed apart here.
        step = std::max(step, kMinRow);
        // Makes room for a gap's box, which is at least kGapRow high. The first test covers the
        // step from the moment a gap starts to the next moment, the second the step after the
        // gap's own row even if the next row has the same time. Two gaps starting together thus
        // lie 56 pixels apart instead of 18.
        if ((gapStarts_.count(before) != 0 && entries_[k].first != before) ||
            gapRows_.count(entries_[k - 1].second) != 0) {
          step = std::max(step, kGapRow);
        }
        y += step;
      }
      y_[k] = y;
    }
    // An empty chart gets 20 + 40 = 60 pixels, the same as bottom_ before any layout.
    bottom_ = (entries_.empty() ? kTop : y) + kBottom;
  }

  // The row of a mark of its own.
  double y(Handle handle, double milliseconds) const {
    // The time must be the one the handle was registered with; with another, the search would end
    // at a different row.
    return yOf({microseconds(milliseconds), handle});
  }
  // The first row of a moment.
  double shared(double milliseconds) const { return yOf({microseconds(milliseconds), 0}); }
  double bottom() const { return bottom_; }

  // Access by position, from the top down, for the axis. The index must be below size().
  std::size_t size() const { return entries_.size(); }
  double yAt(std::size_t k) const { return y_[k]; }
  double msAt(std::size_t k) const { return static_cast<double>(entries_[k].first) / 1000.0; }
  bool shortenedAfter(std::size_t k) const { return shortenedAfter_[k]; }

 private:
  using Entry = std::pair<std::int64_t, Handle>;  // the microsecond; 0 or the mark's handle

  // Finds the entry itself or, for a moment that was not registered, the next later row. A moment
  // after the last row gets the last row, and a chart without rows gets kTop.
  double yOf(const Entry& entry) const {
    const auto at = std::lower_bound(entries_.begin(), entries_.end(), entry);
    if (at == entries_.end()) return y_.empty() ? kTop : y_.back();
    return y_[static_cast<std::size_t>(at - entries_.begin())];
  }

  std::vector<Entry> entries_;
  Handle handles_ = 0;
  // Parallel to entries_ once layOut has run, like shortenedAfter_.
  std::vector<double> y_;
  std::vector<bool> shortenedAfter_;
  std::set<std::int64_t> gapStarts_;
  std::set<Handle> gapRows_;
  double bottom_ = kTop + kBottom;
};

const char* roleText(const TimelineLane& lane) {
  switch (lane.role) {
    case TimelineLane::Role::Framework:
      return "framework thread";
    case TimelineLane::Role::Engine:
      return "engine thread";
    case TimelineLane::Role::Worker:
      return "the module's worker";
    case TimelineLane::Role::Subscriber:
      return "subscriber";
  }
  return "";
}

// The sequence chart: one lane per thread, time running down.
class SequenceChart {
 public:
  // Keeps only a reference to the timeline. An object is good for one write, because layOut
  // appends to the row lists without clearing them.
  explicit SequenceChart(const Timeline& timeline) : timeline_(timeline) {}

  void write(Markup& page) {
    // Must come first: drawing needs the rows and the lane width.
    layOut();
    std::string body;
    Markup markup(body);
    writeChart(markup);
    // The lanes' own width, or more if a label reaches past it. Three lanes of 180 give 120 + 540
    // + 40 = 700; a label ending at 730 makes it 738.
    const double width = std::max(width_, extent_.right() + 8);
    // Both drawings get the same width and take their lane positions from laneX, so the names
    // stand above their lanes. The names are outside the chart's svg because the style keeps their
    // div in view while the chart scrolls beneath it.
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
    // The body is finished markup already, so it goes in as a fragment and not as text. Its
    // elements have to be balanced, or the close below would not end the svg.
    page.fragment(body);
    page.close();
  }

 private:
  // The order of the loops decides which mark is higher when several share a microsecond: steps,
  // then events, notifications, subscriptions, scenario lines, problems, the worst mark and gaps.
  // A row is registered even for a mark whose lane is not found later, which keeps each index
  // equal to that in the timeline's list.
  void layOut() {
    for (const TimelineStep& step : timeline_.steps) {
      stepRows_.emplace_back(rows_.own(step.calledMs), rows_.own(step.endedMs));
    }
    for (const TimelineEvent& event : timeline_.events) {
      eventRows_.push_back(rows_.own(event.sentMs));
      // Only the end of a slanted arrow may fall here, so a shared row will do.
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
      // Problems without a time are left out, so this list can be shorter than the timeline's;
      // writeProblems has to skip the same ones.
      if (problem.atMs) problemRows_.push_back(rows_.own(*problem.atMs));
    }
    // Registered after the events, so its line comes below the event sent at the same microsecond.
    if (worstDrawn()) worstRow_ = rows_.own(timeline_.stress->worst->sentMs);
    for (const TimelineGap& gap : timeline_.gaps) gapRows_.push_back(rows_.gap(gap));
    rows_.layOut();
    // Each lane is wide enough for its name and its role.
    laneWidth_ = kLaneWidth;
    for (const TimelineLane& lane : timeline_.lanes) {
      // The widest text sets the width of all lanes, with 16 pixels to spare: an estimated 200
      // pixels gives lanes of 216.
      laneWidth_ = std::max({laneWidth_, textWidth(characterCount(laneName(lane)), kNameFont) + 16,
                             textWidth(characterCount(laneRole(lane)), kFont) + 16});
    }
    width_ = kAxisWidth + laneWidth_ * static_cast<double>(timeline_.lanes.size()) + kRightMargin;
  }

  // A lane without a thread is named after its observer.
  static std::string laneName(const TimelineLane& lane) {
    return lane.thread.empty() ? "observer " + lane.observer : lane.thread;
  }
  static std::string laneRole(const TimelineLane& lane) {
    // A subscriber's second line tells which observer it is, since the first normally shows the
    // thread.
    if (lane.role == TimelineLane::Role::Subscriber) return "observer " + lane.observer;
    return roleText(lane);
  }

  double laneX(std::size_t lane) const {
    // The middle of the lane, where its line runs: with lanes of 180 pixels, lane 0 is at 210 and
    // lane 1 at 390.
    return kAxisWidth + laneWidth_ * (static_cast<double>(lane) + 0.5);
  }

  // Role and thread must both match, as one thread name may appear under different roles. The
  // first match counts; on nullopt the callers skip the mark or the arrow that needed the lane.
  std::optional<std::size_t> laneOf(TimelineLane::Role role, const std::string& thread) const {
    for (std::size_t k = 0; k < timeline_.lanes.size(); ++k) {
      if (timeline_.lanes[k].role == role && timeline_.lanes[k].thread == thread) return k;
    }
    return std::nullopt;
  }
  // Searches by observer and not by thread, because subscriptions and notifications name the
  // observer they concern.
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
    // The extent has to hear of a label before the svg is opened, or the label could be cut off at
    // the right. The axis writes its times directly, as they end left of the lanes and cannot
    // widen the chart.
    extent_.text(x, anchor, content, kFont);
    markup.label(cssClass, x, y, anchor, content);
  }

  void writeLaneHeader(Markup& page, double width) {
    page.open("div", Attributes::ofClass("lanes"));
    page.beginSvg(
        Attributes().add("class", "lane-names").add("width", width).add("height", kHeaderHeight));
    // Ends at the same x as the times on the axis below.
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
    // In an svg, what comes later is painted over what came before. The axis and the filled gap
    // boxes therefore go first, and the lines for problems and the worst delay last, so that
    // nothing hides them.
    writeAxis(markup);
    writeGaps(markup);
    writeScenarioLines(markup);
    writeSteps(markup);
    writeEvents(markup);
    writeSubscriptions(markup);
    writeNotifications(markup);
    writeProblems(markup);
    writeWorst(markup);
  }

  // Guards the access to the optional values. layOut and writeWorst must use the same test, since
  // worstRow_ is set only when it holds.
  bool worstDrawn() const {
    return timeline_.stress && timeline_.stress->worst && timeline_.stress->worstDrawn;
  }

  // Where the event with the worst delay was sent: a line across the lanes, on a row of its
  // own beside the event's.
  void writeWorst(Markup& markup) {
    if (!worstDrawn()) return;
    const TimelineWorst& worst = *timeline_.stress->worst;
    const double y = rows_.y(worstRow_, worst.sentMs);
    // The index counts from 0 and is shown from 1, as in eventName, so that both texts give an
    // event the same number.
    const std::string text = "worst delay, " + ms(worst.delayMs) + ": event " +
                             std::to_string(worst.index + 1) + " sent by " + worst.thread;
    markup.open("g", Attributes::ofClass("worst-mark").add("id", "worst-mark"));
    markup.title(text + " at " + ms(worst.sentMs) + ", heard by the first observer at " +
                 ms(worst.heardMs));
    markup.line(kAxisWidth, y, width_ - kRightMargin / 2, y);
    label(markup, "worst-label", kAxisWidth + 4, y - 4, "start", text);
    markup.close();
  }

  void writeAxis(Markup& markup) {
    const double bottom = rows_.bottom();
    markup.open("g", Attributes::ofClass("time-axis"));
    markup.line(kAxisWidth - 6, 0, kAxisWidth - 6, bottom);
    // One spacing above the page, so that the first row gets its time. Rows are at least kMinRow
    // apart, which equals kLabelSpacing; a larger spacing would leave out the times of crowded
    // rows.
    double lastLabel = -kLabelSpacing;
    for (std::size_t k = 0; k < rows_.size(); ++k) {
      const double y = rows_.yAt(k);
      if (y - lastLabel >= kLabelSpacing) {
        markup.line(kAxisWidth - 10, y, kAxisWidth - 6, y);
        markup.label("time", kAxisWidth - 12, y + 3.5, "end", formatMs(rows_.msAt(k)));
        lastLabel = y;
      }
      // The second test keeps the reads of row k + 1 below inside the list.
      if (rows_.shortenedAfter(k) && k + 1 < rows_.size()) {
        // A break in the axis, with the time it stands for.
        const double next = rows_.yAt(k + 1);
        // Taken from the times and not from the pixels, so the label gives the true length: 12 ms
        // is 80 pixels high but reads "+12.000 ms".
        const double stretch = rows_.msAt(k + 1) - rows_.msAt(k);
        markup.open("g", Attributes::ofClass("shortened"));
        markup.title(ms(stretch) + " shortened, from " + ms(rows_.msAt(k)) + " to " +
                     ms(rows_.msAt(k + 1)));
        // Drawn after the axis line and in white, so it covers the middle part of the stretch.
        // Between rows at 100 and 180 the break runs from 124 to 156.
        markup.line(kAxisWidth - 6, y + (next - y) * 0.3, kAxisWidth - 6, y + (next - y) * 0.7);
        markup.label("stretch", kAxisWidth - 12, (y + next) / 2 + 3.5, "end", "+" + ms(stretch));
        markup.close();
      }
    }
    // The lane lines run the full height and belong to the background, beneath the marks.
    for (std::size_t k = 0; k < timeline_.lanes.size(); ++k) {
      markup.open("g", Attributes::ofClass("lane"));
      markup.line(laneX(k), 0, laneX(k), bottom);
      markup.close();
    }
    markup.close();
  }

  void writeGaps(Markup& markup) {
    for (std::size_t k = 0; k < timeline_.gaps.size(); ++k) {
      const TimelineGap& gap = timeline_.gaps[k];
      const double top = rows_.y(gapRows_[k], gap.fromMs);
      // The end's shared row can lie at or above the gap's own row, for instance when the gap
      // starts and ends in one microsecond. The limit keeps the box at the height that layOut left
      // free for it.
      const double height = std::max(rows_.shared(gap.toMs) - top, kGapRow);
      markup.open("g", Attributes::ofClass("gap"));
      const std::string what = std::to_string(gap.events) + " events and " +
                               std::to_string(gap.notifications) + " notifications left out";
      markup.title(what + ", from " + ms(gap.fromMs) + " to " + ms(gap.toMs));
      // Inset by 4 pixels above and below, so the box stays clear of the rows it lies between.
      markup.rect(kAxisWidth, top + 4, width_ - kAxisWidth - kRightMargin / 2, height - 8);
      label(markup, "gap-label", kAxisWidth + 12, top + 22, "start", what);
      markup.close();
    }
  }

  void writeScenarioLines(Markup& markup) {
    const std::optional<std::size_t> framework =
        laneOf(TimelineLane::Role::Framework, timeline_.frameworkThread);
    // The lines hang on the framework's lane; without that lane there is nowhere to put them.
    if (!framework) return;
    const double x = laneX(*framework);
    for (std::size_t k = 0; k < timeline_.scenarioLines.size(); ++k) {
      const TimelineScenarioLine& line = timeline_.scenarioLines[k];
      const double top = rows_.y(lineRows_[k], line.atMs);
      // If untilMs equals atMs, the shared row lies above the line's own row. The limit then makes
      // the bar end where it starts, which leaves it 6 pixels high.
      const double bottom = std::max(rows_.shared(line.untilMs), top);
      markup.open("g", Attributes::ofClass("scenario-line"));
      std::string tip =
          "line " + std::to_string(line.line) + ": " + line.text + ", at " + ms(line.atMs);
      if (line.untilMs > line.atMs) tip += " until " + ms(line.untilMs);
      markup.title(tip);
      // Lies from x - 9 to x - 5, just left of the step boxes, which begin at x - 4.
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
      // An unconfirmed step ends when the host gave up waiting, so endedMs is set in both cases
      // and only its meaning differs.
      if (!step.confirmed) {
        endText = step.name + " NOT confirmed: the host gave up waiting at " + ms(step.endedMs) +
                  ", " + ms(step.endedMs - step.calledMs) + " after the call";
      } else {
        endText = step.name + " confirmed on " + step.confirmedOn + ", seen by the framework at " +
                  ms(step.endedMs) + ", " + ms(step.endedMs - step.calledMs) + " after the call";
      }
      markup.open("g", Attributes::ofClass(step.confirmed ? "mark step" : "mark step unconfirmed"));
      markup.title(calledText + "\n" + endText);
      // Reaches 4 pixels beyond both rows. The limit keeps it at least 8 pixels high if the end's
      // row is not below the call's.
      markup.rect(x - 4, called - 4, 8, std::max(ended - called, 0.0) + 8);
      label(markup, "step-name", x + 8, called - 3, "start",
            step.confirmed ? step.name : step.name + ": NOT confirmed");
      markup.close();
      // A step that was not posted is complete with its box. A posted one without a worker lane
      // for confirmedOn also keeps the box but gets no arrows.
      if (!step.posted) continue;
      const std::optional<std::size_t> worker =
          laneOf(TimelineLane::Role::Worker, step.confirmedOn);
      if (!worker) continue;
      const double workerX = laneX(*worker);
      markup.open("g", Attributes::ofClass("arrow step step-call"));
      markup.title(calledText + "\nposted to the module's worker, " + step.confirmedOn);
      // Level, since call and end each have a row of their own. The arrow starts at the edge of
      // the box and the one back ends there.
      markup.line(x + 4, called, workerX, called, "head-step");
      markup.close();
      markup.open("g", Attributes::ofClass("arrow step step-confirmation"));
      markup.title(endText + "\n" + step.where);
      markup.line(workerX, ended, x + 4, ended, "head-step");
      markup.close();
    }
  }

  std::string eventName(const TimelineEvent& event) const {
    // The scenario's line number is preferred; other events are numbered from 1. Notifications
    // name their cause through this too, so the tooltips agree.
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
      // The arrow's end if nothing better is known: a level stub half a lane long, from 210 to 300
      // with lanes of 180.
      double endX = x + laneWidth_ / 2;
      double endY = sent;
      const std::optional<std::size_t> worker = laneOf(TimelineLane::Role::Worker, event.handledOn);
      // The first notification is the better end, as it shows when handling had begun. firstEffect
      // is an index into the notifications and also finds that notification's row, so the arrow
      // meets it exactly.
      if (event.firstEffect) {
        // Where the worker began handling it: its first notification.
        const TimelineNotification& first = timeline_.notifications[*event.firstEffect];
        if (const auto notifier = laneOf(TimelineLane::Role::Worker, first.thread)) {
          endX = laneX(*notifier);
          // Never above the start, so that the arrow does not run back in time.
          endY = std::max(rows_.y(notificationRows_[*event.firstEffect], first.atMs), sent);
        }
        tip += "\nthe worker began handling it by " + ms(first.atMs) +
               " (its first notification), " + ms(first.atMs - event.sentMs) + " after it was sent";
      }
      if (event.handledByMs && worker) {
        // The upper bound moves the arrow only if there was no notification, but it is added to
        // the tooltip either way. Sent at 10 ms, first heard at 11 and handled by 14, the arrow
        // ends at 11 and the tooltip gives 1.000 ms and 4.000 ms.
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
      // The label stands on the side the arrow goes to and grows away from the lane, raised 4
      // pixels above the row.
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
      // With a scenario line the time is the one by which the worker had listed the observer, a
      // latest time; without one it is the time of subscribing. The wording keeps the two apart.
      std::string tip = (subscription.line ? "line " + std::to_string(*subscription.line) + ": "
                                           : std::string()) +
                        "subscribe " + subscription.observer + ", from thread " +
                        subscription.thread + "\n" +
                        (subscription.line ? "listed by the worker by " : "subscribed at ") +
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
      const std::optional<std::size_t> worker =
          laneOf(TimelineLane::Role::Worker, notification.thread);
      const std::optional<std::size_t> lane = observerLane(notification.observer);
      // The arrow needs both ends, so it is left out if either lane is missing.
      if (!worker || !lane) continue;
      const double y = rows_.y(notificationRows_[k], notification.atMs);
      const char* value = notification.value ? "on" : "off";
      std::string tip = notification.observer + " heard " + value + " at " + ms(notification.atMs) +
                        ", called on " + notification.thread;
      // Tested first, because a notification of the prepare pass answers no event and so shows no
      // delay.
      if (notification.preparePass) {
        tip += "\nthe prepare step's pass: every listed observer hears the flag";
      } else if (notification.delayMs) {
        tip += "\n" + ms(*notification.delayMs) + " after ";
        // cause is an index into the events drawn. A delay can be known without it, and then the
        // tooltip does not name the event.
        tip += notification.cause
                   ? "the sending of " + eventName(timeline_.events[*notification.cause])
                   : std::string("the sending of the event taken as its cause");
      }
      // The value's class sets the colour and "prepare" adds the dashes, so the two combine
      // freely.
      markup.open("g", Attributes::ofClass(std::string("arrow notification ") + value +
                                           (notification.preparePass ? " prepare" : "")));
      markup.title(tip);
      const double from = laneX(*worker);
      const double to = laneX(*lane);
      markup.line(from, y, to, y, notification.value ? "head-on" : "head-off");
      // The value stands near the arrow's head, on the side it comes from. An arrow from 390 to
      // 570 has its text end at 560; one from 390 to 210 has it start at 220.
      label(markup, "value", to + (to > from ? -10 : 10), y - 3, to > from ? "end" : "start",
            notification.preparePass ? std::string(value) + " (prepare)" : std::string(value));
      markup.close();
    }
  }

  // Why the run failed, where the reason has a time: a line across the lanes.
  void writeProblems(Markup& markup) {
    // Counts only the problems with a time, as layOut did. With A untimed, B at 5 ms and C at 9
    // ms, B takes row 0 and C row 1; the list's own index would be off by one.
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
  std::vector<Rows::Handle> gapRows_;
  // Stays 0, which is no mark's handle, if no worst event is drawn.
  Rows::Handle worstRow_ = 0;
  double laneWidth_ = kLaneWidth;
  // Axis, lanes and margin without the labels; the lines across the chart end by it.
  double width_ = 0;
  // Filled while the chart is drawn, so its right end is complete only after writeChart.
  Extent extent_;
};

}  // namespace

void writeSequenceChart(Markup& page, const Timeline& timeline) {
  SequenceChart(timeline).write(page);
}

}  // namespace kiv::host::page
