#pragma once
// Pixels of a window on the X server, for window tests. Areas come from the page (see
// page_probe.h): a colour is judged over an element's face or a band around an edge,
// never at one fixed point.
#include <functional>
#include <string>
#include <vector>

#include "support/page_probe.h"

struct _XDisplay;

namespace kelvo_test {

struct Rgb {
  int r = -1, g = -1, b = -1;
};

Rgb rgb(unsigned hex);
std::string hex(Rgb colour);
// Equal give or take rounding.
bool near(Rgb a, Rgb b);
// The accent colours of the page (#8F5BEA ... #B48AF7, and its focus border), not greys.
bool violet(Rgb p);
// The error colour (#FF8A8A) of status texts.
bool error_red(Rgb p);

// The screen of $DISPLAY; coordinates are relative to the origin given (a window's).
class ScreenReader {
 public:
  ScreenReader();
  ~ScreenReader();
  ScreenReader(const ScreenReader&) = delete;
  ScreenReader& operator=(const ScreenReader&) = delete;
  bool open() const { return display_ != nullptr; }
  void set_origin(int x, int y);

  // The area's pixels, row by row; empty when it cannot be read.
  std::vector<Rgb> area(const Rect& r);
  Rgb pixel(int x, int y);
  // The colour most pixels of the area have (text and edges are the few others).
  Rgb most(const Rect& r);
  // Whether the area's most frequent colour is this one.
  bool face_is(const Rect& r, unsigned colour) { return near(most(r), rgb(colour)); }
  // The share (0 ... 1) of pixels in the area that satisfy the test.
  double share(const Rect& r, const std::function<bool(Rgb)>& test);
  bool any(const Rect& r, const std::function<bool(Rgb)>& test) { return share(r, test) > 0; }
  // The brightest channel value in the area (text on the dark page is the bright part).
  int brightest(const Rect& r);

 private:
  _XDisplay* display_;
  int x_ = 0, y_ = 0;
};

}  // namespace kelvo_test
