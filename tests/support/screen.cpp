/*
 * Reads the screen through the root window of $DISPLAY at offsets from a window's origin, and
 * judges the colours it finds. area is the single read; pixel, most, share and brightest all build
 * on it.
 */
#include "support/screen.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <tuple>

namespace kelvo_test {

// Splits 0xRRGGBB: for example, 0x8F5BEA gives 143, 91, 234.
Rgb rgb(unsigned value) { return {int(value >> 16), int((value >> 8) & 0xFF), int(value & 0xFF)}; }

std::string hex(Rgb c) {
  char text[8];
  // The mask keeps two digits per channel, so an unset channel of -1 prints as FF.
  std::snprintf(text, sizeof text, "%02X%02X%02X", c.r & 0xFF, c.g & 0xFF, c.b & 0xFF);
  return text;
}

// Up to 3 off on each channel.
bool near(Rgb a, Rgb b) { return std::abs(a.r - b.r) <= 3 && std::abs(a.g - b.g) <= 3 && std::abs(a.b - b.b) <= 3; }

// For #8F5BEA: blue EA ≥ 90, EA > 8F > 5B, and EA − 5B = 8F ≥ 30.
bool violet(Rgb p) { return p.b >= 0x90 && p.b > p.r && p.r > p.g && p.b - p.g >= 0x30; }

bool error_red(Rgb p) { return p.r > 0xD0 && p.g < 0xA0 && p.b < 0xA0; }

ScreenReader::ScreenReader() : display_(XOpenDisplay(nullptr)) {}

ScreenReader::~ScreenReader() {
  if (display_) XCloseDisplay(display_);
}

void ScreenReader::set_origin(int x, int y) {
  x_ = x;
  y_ = y;
}

std::vector<Rgb> ScreenReader::area(const Rect& r) {
  std::vector<Rgb> out;
  if (!display_ || r.width <= 0 || r.height <= 0) return out;
  // Reading the root window gives whatever is shown there, including anything on top of the
  // window.
  XImage* image = XGetImage(display_, DefaultRootWindow(display_), x_ + r.x, y_ + r.y, r.width, r.height,
                            AllPlanes, ZPixmap);
  if (!image) return out;
  for (int row = 0; row < r.height; ++row)
    for (int column = 0; column < r.width; ++column) out.push_back(rgb(XGetPixel(image, column, row) & 0xFFFFFF));
  XDestroyImage(image);
  return out;
}

Rgb ScreenReader::pixel(int x, int y) {
  auto one = area({x, y, 1, 1});
  return one.empty() ? Rgb{} : one[0];
}

Rgb ScreenReader::most(const Rect& r) {
  std::map<std::tuple<int, int, int>, int> counts;
  for (auto p : area(r)) ++counts[{p.r, p.g, p.b}];
  auto best = std::max_element(counts.begin(), counts.end(),
                               [](const auto& a, const auto& b) { return a.second < b.second; });
  // An unreadable area gives Rgb{} (all -1); on a tie, the colour first in map order wins.
  if (best == counts.end()) return {};
  return {std::get<0>(best->first), std::get<1>(best->first), std::get<2>(best->first)};
}

double ScreenReader::share(const Rect& r, const std::function<bool(Rgb)>& test) {
  auto pixels = area(r);
  // 0 for an unreadable area, so any() is false for it.
  if (pixels.empty()) return 0;
  return double(std::count_if(pixels.begin(), pixels.end(), test)) / double(pixels.size());
}

int ScreenReader::brightest(const Rect& r) {
  int most = -1;
  for (auto p : area(r)) most = std::max({most, p.r, p.g, p.b});
  // -1 when nothing could be read.
  return most;
}

}  // namespace kelvo_test
