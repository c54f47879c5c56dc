// The one writer of the timeline page's markup: elements with attributes, text and the SVG
// shapes the charts are made of. Every text and attribute value goes through
// kiv::tools::appendMarkupText, so that nothing from a run can become markup; the page writers
// (timeline_page.cpp) hold no markup of their own. Not thread-safe: one page, one writer.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kiv::host {

// "12.5": a coordinate to a tenth of a pixel.
std::string pixels(double value);

// An element's attributes, in the order added.
class Attributes {
 public:
  Attributes() = default;
  Attributes& add(std::string_view name, std::string_view value);
  Attributes& add(std::string_view name, const char* value) {
    return add(name, std::string_view(value));
  }
  Attributes& add(std::string_view name, const std::string& value) {
    return add(name, std::string_view(value));
  }
  // A coordinate or a length, in pixels.
  Attributes& add(std::string_view name, double value) { return add(name, pixels(value)); }
  Attributes& add(std::string_view name, std::size_t value) {
    return add(name, std::to_string(value));
  }
  // class="...".
  static Attributes ofClass(std::string_view cssClass) {
    return Attributes().add("class", cssClass);
  }

  const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

class Markup {
 public:
  explicit Markup(std::string& out) : out_(out) {}

  // The document's start, up to and with <body>: the title, and `style` (this program's own
  // style sheet) as it is. Nothing may load or run on the page.
  void beginDocument(std::string_view title, std::string_view style);
  void endDocument();

  // <name attributes>; close() ends the innermost element open.
  Markup& open(const char* name, const Attributes& attributes = {});
  Markup& close();
  // <name attributes>content</name>.
  Markup& element(const char* name, const Attributes& attributes, std::string_view content);
  // <name attributes/>.
  Markup& empty(const char* name, const Attributes& attributes);
  Markup& text(std::string_view content);
  // Markup another Markup made (a part written before what goes around it is known).
  Markup& fragment(std::string_view markup);

  // An SVG element with `attributes` at the given place (the SVG namespace on the root).
  Markup& beginSvg(const Attributes& attributes);
  // The tooltip of the element open.
  Markup& title(std::string_view content) { return element("title", {}, content); }
  // An SVG text with its left end, middle or right end (`anchor`) at (x, y).
  Markup& label(std::string_view cssClass, double x, double y, const char* anchor,
                std::string_view content);
  // A line, with an arrow head of the marker `head` at its end, or none.
  Markup& line(double x1, double y1, double x2, double y2, const char* head = nullptr);
  Markup& rect(double x, double y, double width, double height, std::string_view cssClass = {});
  Markup& circle(double x, double y, double radius);
  // An open line through `points` (x, y pairs).
  Markup& polyline(const std::vector<std::pair<double, double>>& points, std::string_view cssClass);
  // The arrow heads: a marker "head-NAME" filled by the class "head-NAME" for each name.
  Markup& arrowHeads(const std::vector<const char*>& names);

 private:
  void startTag(const char* name, const Attributes& attributes);

  std::string& out_;
  std::vector<const char*> open_;
};

// The width in pixels a text of `characters` characters takes at most at `fontPixels`, in the
// page's sans-serif font: room enough for the widest letters, so that labels laid out by it
// never touch.
double textWidth(std::size_t characters, double fontPixels);
// The characters of a UTF-8 text.
std::size_t characterCount(std::string_view text);

}  // namespace kiv::host
