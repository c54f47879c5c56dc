/*
 * Builds a page by appending to a string the caller owns, so pieces land in the order of the
 * calls. The shape methods gather an attribute list and hand it to element or empty, which share
 * startTag with open. An opened element's name goes on a stack that close pops, so nesting follows
 * the calls, and endDocument closes what is still open. Text and attribute values are escaped on
 * the way out, while element names, attribute names, the style and fragments are written as given.
 */
#include "timeline_markup.h"

#include <cstdio>

#include "text_escape.h"

namespace kiv::host {

// Rounds through printf, so 12.34 gives "12.3" and -0.04 gives "-0.0". The buffer holds 31
// characters, and a longer number is cut there.
std::string pixels(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

Attributes& Attributes::add(std::string_view name, std::string_view value) {
  // A name added twice is kept twice, and XML forbids a repeated attribute, so callers add each
  // name once.
  entries_.emplace_back(std::string(name), std::string(value));
  return *this;
}

// Leaves the tag without its end, so that the caller can finish it as an open or an empty element.
void Markup::startTag(const char* name, const Attributes& attributes) {
  out_ += '<';
  out_ += name;
  for (const auto& [key, value] : attributes.entries()) {
    out_ += ' ';
    out_ += key;
    out_ += "=\"";
    kiv::tools::appendMarkupText(out_, value);
    out_ += '"';
  }
}

void Markup::beginDocument(std::string_view title, std::string_view style) {
  out_ +=
      "<!DOCTYPE html>\n<html xmlns=\"http://www.w3.org/1999/xhtml\" lang=\"en\">\n<head>\n"
      "<meta charset=\"utf-8\"/>\n"
      // Nothing may load or run: a page that tried would show it as a console error.
      "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
      "style-src 'unsafe-inline'\"/>\n";
  element("title", {}, title);
  // The style is this program's own and holds no character that needs escaping.
  out_ += "<style>";
  out_ += style;
  out_ += "</style>\n</head>\n<body>\n";
}

void Markup::endDocument() {
  while (!open_.empty()) close();
  out_ += "</body>\n</html>\n";
}

Markup& Markup::open(const char* name, const Attributes& attributes) {
  startTag(name, attributes);
  out_ += ">\n";
  // Only the pointer is kept, so the name must live until the matching close, as a string literal
  // does.
  open_.push_back(name);
  return *this;
}

// Needs an open element, since back and pop_back on an empty vector are undefined. The html and
// body tags are never on the stack.
Markup& Markup::close() {
  out_ += "</";
  out_ += open_.back();
  out_ += ">\n";
  open_.pop_back();
  return *this;
}

Markup& Markup::element(const char* name, const Attributes& attributes, std::string_view content) {
  startTag(name, attributes);
  out_ += '>';
  text(content);
  out_ += "</";
  out_ += name;
  out_ += ">\n";
  return *this;
}

Markup& Markup::empty(const char* name, const Attributes& attributes) {
  startTag(name, attributes);
  out_ += "/>\n";
  return *this;
}

Markup& Markup::text(std::string_view content) {
  kiv::tools::appendMarkupText(out_, content);
  return *this;
}

Markup& Markup::fragment(std::string_view markup) {
  out_ += markup;
  return *this;
}

Markup& Markup::beginSvg(const Attributes& attributes) {
  Attributes all;
  all.add("xmlns", "http://www.w3.org/2000/svg");
  for (const auto& [key, value] : attributes.entries()) all.add(key, value);
  return open("svg", all);
}

Markup& Markup::label(std::string_view cssClass, double x, double y, const char* anchor,
                      std::string_view content) {
  return element("text",
                 Attributes::ofClass(cssClass).add("x", x).add("y", y).add("text-anchor", anchor),
                 content);
}

Markup& Markup::line(double x1, double y1, double x2, double y2, const char* head) {
  Attributes attributes;
  attributes.add("x1", x1).add("y1", y1).add("x2", x2).add("y2", y2);
  // The head is the marker's whole id: arrowHeads given "a" makes "head-a", and that is what to
  // pass here.
  if (head != nullptr) attributes.add("marker-end", std::string("url(#") + head + ")");
  return empty("line", attributes);
}

Markup& Markup::rect(double x, double y, double width, double height, std::string_view cssClass) {
  Attributes attributes;
  if (!cssClass.empty()) attributes.add("class", cssClass);
  attributes.add("x", x).add("y", y).add("width", width).add("height", height);
  return empty("rect", attributes);
}

Markup& Markup::circle(double x, double y, double radius) {
  return empty("circle", Attributes().add("cx", x).add("cy", y).add("r", radius));
}

Markup& Markup::polyline(const std::vector<std::pair<double, double>>& points,
                         std::string_view cssClass) {
  std::string list;
  for (const auto& [x, y] : points) {
    if (!list.empty()) list += ' ';
    // The points (1, 2) and (3.5, 4) become "1.0,2.0 3.5,4.0".
    list += pixels(x) + "," + pixels(y);
  }
  return empty("polyline", Attributes::ofClass(cssClass).add("points", list));
}

Markup& Markup::arrowHeads(const std::vector<const char*>& names) {
  open("defs");
  for (const char* name : names) {
    const std::string id = std::string("head-") + name;
    open("marker", Attributes()
                       .add("id", id)
                       .add("viewBox", "0 0 10 10")
                       .add("refX", "10")
                       .add("refY", "5")
                       .add("markerWidth", "8")
                       .add("markerHeight", "8")
                       .add("orient", "auto"));
    // The triangle's tip at (10, 5) is also the marker's reference point, so the arrow ends
    // exactly where the line does.
    empty("path", Attributes::ofClass(id).add("d", "M0,0L10,5L0,10z"));
    close();
  }
  return close();
}

// Ten characters at 12 pixels give 10 * 12 * 0.68 = 81.6.
double textWidth(std::size_t characters, double fontPixels) {
  // Sans-serif capitals and bold letters run to about 0.68 em; most text is narrower.
  return static_cast<double>(characters) * fontPixels * 0.68;
}

std::size_t characterCount(std::string_view text) {
  std::size_t characters = 0;
  for (const char byte : text) {
    // UTF-8 continuation bytes have the top bits 10 and are skipped: 0xC3 0xA9 counts once, for
    // its first byte. A combining mark counts as a character of its own.
    if ((static_cast<unsigned char>(byte) & 0xc0) != 0x80) ++characters;
  }
  return characters;
}

}  // namespace kiv::host
