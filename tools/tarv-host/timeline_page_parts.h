// The parts of the timeline page (timeline.h): the sequence chart, a stress run's summary and
// overview, and what they share. Every part writes through the one markup helper
// (timeline_markup.h). Internal to the page writer.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "timeline.h"
#include "timeline_markup.h"

namespace kiv::host::page {

constexpr double kNameFont = 12;  // the lane and row names' font size, in pixels
constexpr double kFont = 11;      // other texts'

// "1.250 ms".
std::string ms(double value);
// `text` cut to `length` characters (not bytes) with an ellipsis.
std::string shortened(const std::string& text, std::size_t length);
std::string runText(const Timeline& timeline);
std::size_t leftOutEvents(const Timeline& timeline);
std::size_t leftOutNotifications(const Timeline& timeline);

// Keeps the right end of every label drawn, so that a drawing is made wide enough for them.
class Extent {
 public:
  void text(double x, const char* anchor, std::string_view content, double font);
  double right() const { return right_; }

 private:
  double right_ = 0;
};

// The lane names above the chart and the chart: one lane per thread, time running down.
void writeSequenceChart(Markup& page, const Timeline& timeline);
// A stress run's summary, for the page's header.
void writeStressSummary(Markup& page, const TimelineStress& stress);
// The whole of a stress run on a time axis across the page; nothing for a run without its
// profile.
void writeStressOverview(Markup& page, const Timeline& timeline);

}  // namespace kiv::host::page
