/*
 * Writes the parts of the page that cover a stress run as a whole: a summary with tables, and an
 * SVG chart of the run in bins of equal time. The summary needs only the stress data and is
 * written even without a profile. The chart is built by a short-lived StressOverview: layOut first
 * fixes positions and scales from the data, then the marks, rate rows, delay band and time axis
 * are drawn with them into a separate string. Drawing also gathers the text extent and event total
 * that the SVG's opening tag needs, so that tag is written last and the string put inside it.
 */
#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "record.h"
#include "timeline_markup.h"
#include "timeline_page_parts.h"

namespace kiv::host::page {
namespace {

// A stress run's summary and its overview: the whole run on a time axis across the page,
// compressed to the run's length in bins of equal time.
class StressOverview {
 public:
  // Both arguments are kept as references and must outlive the object; stress is the timeline's
  // own.
  StressOverview(const Timeline& timeline, const TimelineStress& stress)
      : timeline_(timeline), stress_(stress) {}

  static void writeSummary(Markup& markup, const TimelineStress& stress) {
    markup.open("section", Attributes::ofClass("stress-summary").add("id", "stress-summary"));
    markup.element("h2", {}, "Stress run");
    markup.element("p", {},
                   std::to_string(stress.events) + " events from " +
                       std::to_string(stress.threads) + " engine threads to " +
                       std::to_string(stress.observers) +
                       " observers, and one last event the host sends once they are all sent.");
    // Without a profile there are no bins or tables to show, so a note takes their place. The
    // section opened above has to be closed on this path too.
    if (!stress.profiled) {
      markup.element("p", Attributes::ofClass("no-profile"),
                     "The run's records hold no profile (the run ended before it wrote one, or "
                     "an older tarv-host saved it): there is no overview of the whole run, only "
                     "the events its window recorded.");
      markup.close();
      return;
    }
    writeEngineTable(markup, stress);
    writeObserverTable(markup, stress);
    writeStallAndWorst(markup, stress);
    markup.close();
  }

  // Call it once per object: layOut and the drawing methods add to members such as drawnEvents_
  // and extent_, which are never reset.
  void write(Markup& page) {
    // Later code takes the first and last bin and divides by the number of bins, so an empty list
    // has to stop here.
    if (!stress_.profiled || stress_.bins.empty()) return;
    layOut();
    // Drawn apart from the page because the SVG's width and data-events are known only after
    // writeRates and the labels have run.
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
  // Each engine thread's sends and when the worker had handled its last.
  static void writeEngineTable(Markup& markup, const TimelineStress& stress) {
    markup.open("table", Attributes::ofClass("summary engines").add("id", "engines"));
    markup.open("tr");
    for (const char* head : {"engine thread", "events sent", "first sent (ms)", "last sent (ms)",
                             "its last handled by (ms)"}) {
      markup.element("th", {}, head);
    }
    markup.close();
    for (const TimelineEngineThread& engine : stress.engines) {
      markup.open("tr",
                  Attributes().add("data-thread", engine.thread).add("data-events", engine.events));
      markup.element("td", {}, engine.thread);
      markup.element("td", {}, std::to_string(engine.events));
      // A thread that sent nothing has no first or last send, so "-" is shown instead of a number.
      markup.element("td", {}, engine.events != 0 ? formatMs(engine.firstSentMs) : "-");
      markup.element("td", {}, engine.events != 0 ? formatMs(engine.lastSentMs) : "-");
      markup.element("td", {}, engine.handledByMs ? formatMs(*engine.handledByMs) : "not recorded");
      markup.close();
    }
    markup.close();
  }

  // Each observer's calls and its delays.
  static void writeObserverTable(Markup& markup, const TimelineStress& stress) {
    markup.open("table", Attributes::ofClass("summary observers").add("id", "observer-delays"));
    markup.open("tr");
    for (const char* head : {"observer", "calls heard", "delays", "median (ms)", "90 % (ms)",
                             "99 % (ms)", "most (ms)"}) {
      markup.element("th", {}, head);
    }
    markup.close();
    for (const TimelineObserverDelays& observer : stress.observerDelays) {
      markup.open(
          "tr",
          Attributes().add("data-observer", observer.observer).add("data-heard", observer.heard));
      markup.element("td", {}, observer.observer);
      markup.element("td", {}, std::to_string(observer.heard));
      markup.element("td", {}, std::to_string(observer.samples));
      for (const double value : {observer.p50Ms, observer.p90Ms, observer.p99Ms, observer.maxMs}) {
        // The same test as in readStressProfile: without samples these four values were never
        // read.
        markup.element("td", {}, observer.samples != 0 ? formatMs(value) : "-");
      }
      markup.close();
    }
    markup.close();
    markup.element("p", Attributes::ofClass("delays-note"),
                   "A delay runs from an event's sending to the observer's call it caused, "
                   "traced as for the run's summary.");
  }

  // The longest stall and the worst delay, where the run had them.
  static void writeStallAndWorst(Markup& markup, const TimelineStress& stress) {
    if (stress.stall) {
      markup.element("p", Attributes::ofClass("stall").add("id", "stall"),
                     "Longest stall: for " + ms(stress.stall->toMs - stress.stall->fromMs) +
                         ", from " + ms(stress.stall->fromMs) + " to " + ms(stress.stall->toMs) +
                         ", no observer heard anything while " +
                         std::to_string(stress.stall->eventsSent) +
                         " events were sent, the first at its start (an event that sets the flag "
                         "to the value it has changes nothing).");
    }
    // A bin returned by worstBin has a maxMs, so it can be dereferenced without another test.
    if (const TimelineBin* worst = worstBin(stress)) {
      markup.element("p", Attributes::ofClass("worst").add("id", "worst"),
                     "Worst delay to the first observer to hear a change: " + ms(*worst->maxMs) +
                         ", heard between " + ms(worst->fromMs) + " and " + ms(worst->toMs) + "." +
                         worstEvent(stress));
    }
  }

  // layOut reserves room with these heights and the drawing methods place shapes with them, so
  // both follow a change made here.
  static constexpr double kRateRow = 26;
  static constexpr double kBand = 120;
  static constexpr double kMarkLine = 16;

  // Which event it was, and where the chart draws it.
  static std::string worstEvent(const TimelineStress& stress) {
    // Returns an empty text when the records name no event; the sentence about the worst bin then
    // stands alone.
    if (!stress.worst) return {};
    const TimelineWorst& worst = *stress.worst;
    // Indexes count from 0 and the page from 1, so index 41 is shown as event 42.
    std::string text = " Its cause: event " + std::to_string(worst.index + 1) + ", sent by " +
                       worst.thread + " at " + ms(worst.sentMs) + ", heard at " +
                       ms(worst.heardMs) + ".";
    if (stress.worstDrawn) {
      text += " The chart draws it, marked, with the " + std::to_string(kWorstStretchEvents) +
              " events sent before it and the " + std::to_string(kWorstStretchEvents) + " after.";
    }
    return text;
  }

  // Bins without a delay are passed over, and the first wins a tie: maxima of none, 12, 30 and 30
  // give the third bin. Null when no bin has a delay.
  static const TimelineBin* worstBin(const TimelineStress& stress) {
    const TimelineBin* worst = nullptr;
    for (const TimelineBin& bin : stress.bins) {
      if (bin.maxMs && (worst == nullptr || *bin.maxMs > *worst->maxMs)) worst = &bin;
    }
    return worst;
  }

  // Works out the positions and scales that the drawing methods use, so it must run before them.
  // With 2 marks and 3 engine threads, ratesTop_ is 8 + 32 + 8 = 48, bandTop_ is 48 + 4 * 26 + 12
  // = 164 and height_ is 164 + 120 + 44 = 328.
  void layOut() {
    double names = textWidth(characterCount("delay to the first observer"), kNameFont);
    for (const TimelineEngineThread& engine : stress_.engines) {
      names = std::max(names, textWidth(characterCount(engine.thread), kNameFont));
    }
    // Row names end 8 left of the bins, which leaves 16 of these 24 as a margin before the longest
    // name.
    left_ = names + 24;
    // The chart aims at a width of 900 but keeps bins readable: 100 bins are 9 wide, 60 bins stop
    // at 12 and make 720, and 600 bins stop at 3 and make 1800.
    binWidth_ = std::clamp(900.0 / static_cast<double>(stress_.bins.size()), 3.0, 12.0);
    right_ = left_ + binWidth_ * static_cast<double>(stress_.bins.size());
    // This count must use the same conditions as writeMarks, since each mark there takes a line of
    // the room reserved here.
    marks_ = (stress_.stall ? 1 : 0) + (worstBin(stress_) != nullptr ? 1 : 0);
    for (const TimelineProblem& problem : timeline_.problems) marks_ += problem.atMs ? 1 : 0;
    ratesTop_ = 8 + kMarkLine * static_cast<double>(marks_) + 8;
    // The extra row is for the changes heard, drawn below the engine threads.
    bandTop_ = ratesTop_ + kRateRow * static_cast<double>(stress_.engines.size() + 1) + 12;
    height_ = bandTop_ + kBand + 44;
    width_ = right_ + 24;
    for (const TimelineEngineThread& engine : stress_.engines) {
      // One maximum serves the engine rows and the row of changes heard, so bar heights can be
      // compared between rows.
      for (const std::uint64_t sent : engine.sentPerBin) maxRate_ = std::max(maxRate_, sent);
    }
    for (const TimelineBin& bin : stress_.bins) {
      maxRate_ = std::max<std::uint64_t>(maxRate_, bin.heard);
      if (bin.maxMs) maxDelay_ = std::max(maxDelay_, *bin.maxMs);
    }
  }

  // Maps a time to its place across the bins. With bins from 100 to 1100 ms, 350 ms lies a quarter
  // of the way along. Times outside the bins, such as a problem after the last one, are held at
  // the nearer edge, and a span of no length puts everything at the left.
  double xAt(double atMs) const {
    const double from = stress_.bins.front().fromMs;
    const double to = stress_.bins.back().toMs;
    const double share = to > from ? (atMs - from) / (to - from) : 0;
    return left_ + std::clamp(share, 0.0, 1.0) * (right_ - left_);
  }
  // Places a bin by its number, not its time; the two agree with xAt because the bins are of equal
  // time.
  double binX(std::size_t bin) const { return left_ + binWidth_ * static_cast<double>(bin); }
  // SVG's y grows downwards, so no delay lies at the band's bottom and the greatest at its top.
  // With a maximum of 40 ms, 10 ms lies 30 above the bottom. Without a maximum, everything lies at
  // the bottom instead of dividing by zero.
  double delayY(double delayMs) const {
    return bandTop_ + kBand - (maxDelay_ > 0 ? delayMs / maxDelay_ : 0) * kBand;
  }

  // The chart's labels go through here so that extent_ knows how far they reach and write can
  // widen the SVG. The font size is used only for this measuring and is not passed on to the
  // markup.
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
      // Each call takes the next line: the first label stands at y 19, the second at 35. The mark
      // itself begins 4 below its label.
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
      // The label goes to the right if it ends before right_, and otherwise to the left if it fits
      // there. When neither side has room it goes right, where extent_ can still widen the
      // picture.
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
      // A stall too short to show keeps a width of 1, which also makes place draw a rectangle
      // rather than a line.
      place("stall", xAt(stall.fromMs), std::max(xAt(stall.toMs) - xAt(stall.fromMs), 1.0), text,
            text + ": from " + ms(stall.fromMs) + " to " + ms(stall.toMs) +
                " no observer heard "
                "anything while " +
                std::to_string(stall.eventsSent) + " events were sent");
    }
    if (const TimelineBin* worst = worstBin(stress_)) {
      const std::string text = "worst delay, " + ms(*worst->maxMs);
      // Only the bin is known here, so the line is drawn at its middle.
      place("worst", (xAt(worst->fromMs) + xAt(worst->toMs)) / 2, 0, text,
            text + ", heard between " + ms(worst->fromMs) + " and " + ms(worst->toMs));
    }
    for (const TimelineProblem& problem : timeline_.problems) {
      if (!problem.atMs) continue;
      // The label is shortened to fit its line; the tip keeps the whole text.
      place("problem", xAt(*problem.atMs), 0, shortened(problem.text, 60),
            problem.text + ", at " + ms(*problem.atMs));
    }
  }

  void writeBars(Markup& markup, const std::vector<std::uint64_t>& counts, double top,
                 const std::string& what) {
    // Bounded by both lists, as the bin's times are needed for the tip. A bin with a count of 0
    // draws nothing.
    for (std::size_t k = 0; k < counts.size() && k < stress_.bins.size(); ++k) {
      if (counts[k] == 0) continue;
      // The highest count fills 20 of the row's 26, leaving 3 free above and below. With a maximum
      // of 50, a count of 5 is 2 high. maxRate_ starts at 1, so this never divides by zero.
      const double height =
          (kRateRow - 6) * static_cast<double>(counts[k]) / static_cast<double>(maxRate_);
      const TimelineBin& bin = stress_.bins[k];
      markup.open("g", Attributes().add("data-count", static_cast<std::size_t>(counts[k])));
      markup.title(std::to_string(counts[k]) + " " + what + " from " + ms(bin.fromMs) + " to " +
                   ms(bin.toMs));
      // Bars are one narrower than their bin, which leaves a gap between neighbours. A count too
      // small to show, such as 1 of 500, is still drawn 1 high.
      markup.rect(binX(k), top + kRateRow - 3 - height, std::max(binWidth_ - 1, 1.0),
                  std::max(height, 1.0));
      markup.close();
    }
  }

  void writeRates(Markup& markup) {
    double top = ratesTop_;
    for (const TimelineEngineThread& engine : stress_.engines) {
      std::uint64_t drawn = 0;
      for (const std::uint64_t sent : engine.sentPerBin) drawn += sent;
      // Summed from the bins, so data-events tells what the chart draws, while the table shows the
      // count the thread's record gave.
      drawnEvents_ += static_cast<std::size_t>(drawn);
      markup.open("g", Attributes::ofClass("rate")
                           .add("data-thread", engine.thread)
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
    label(markup, "row-name", left_ - 8, bandTop_ + 12, "end", "delay to the first observer",
          kNameFont);
    // The delay's scale right of the bins, away from the rows' names.
    for (const double share : {1.0, 0.5, 0.0}) {
      // The scale shows the greatest delay, half of it and zero: 40, 20 and 0 ms for a maximum of
      // 40. The 3.5 lowers each text so that it is level with its tick.
      label(markup, "time", right_ + 8, delayY(share * maxDelay_) + 3.5, "start",
            ms(share * maxDelay_));
      markup.line(right_, delayY(share * maxDelay_), right_ + 4, delayY(share * maxDelay_));
    }
    // The median's line is broken where a bin has no delay.
    std::vector<std::pair<double, double>> medians;
    // Draws the medians gathered since the last break and starts afresh. A single point would have
    // no length as a line, so it becomes a dash as wide as its bin. If bins 0, 1, 2 and 4 have
    // delays, this gives a line through three points and a dash for bin 4.
    const auto drawMedians = [&] {
      if (medians.size() > 1) markup.polyline(medians, "median");
      if (medians.size() == 1) {
        markup.polyline({{medians[0].first - binWidth_ / 2, medians[0].second},
                         {medians[0].first + binWidth_ / 2, medians[0].second}},
                        "median");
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
      markup.title("from " + ms(bin.fromMs) + " to " + ms(bin.toMs) + ": " +
                   std::to_string(bin.heard) + " changes heard, delay least " + ms(*bin.minMs) +
                   ", median " + ms(*bin.medianMs) + ", most " + ms(*bin.maxMs));
      const double top = delayY(*bin.maxMs);
      // Where the least and the most delay are equal, the band would vanish, so it is kept at
      // least 1 high.
      markup.rect(binX(k), top, binWidth_, std::max(delayY(*bin.minMs) - top, 1.0));
      markup.close();
      medians.emplace_back(binX(k) + binWidth_ / 2, delayY(*bin.medianMs));
    }
    // The loop draws only at a gap, so the medians after the last gap are still waiting here.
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
    // The last time is the greatest, so its text is taken as the widest, with 16 added as space
    // between labels.
    const double widest = textWidth(characterCount(formatMs(toMs)), 10) + 16;
    // Rounded down, so the labels do not crowd: an axis of 900 and a widest label of 60 give 15
    // intervals and 16 labels. At least one interval is kept, because the loop below divides by
    // this number.
    const std::size_t ticks =
        std::max<std::size_t>(1, static_cast<std::size_t>((right_ - left_) / widest));
    for (std::size_t k = 0; k <= ticks; ++k) {
      const double atMs =
          fromMs + (toMs - fromMs) * static_cast<double>(k) / static_cast<double>(ticks);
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

}  // namespace

void writeStressSummary(Markup& page, const TimelineStress& stress) {
  StressOverview::writeSummary(page, stress);
}

void writeStressOverview(Markup& page, const Timeline& timeline) {
  // A timeline without a stress run gets no overview. The object lives for this one call, so its
  // sums and extent start afresh each time.
  if (timeline.stress) StressOverview(timeline, *timeline.stress).write(page);
}

}  // namespace kiv::host::page
