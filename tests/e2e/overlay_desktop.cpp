/*
 * Reads the X screen back as 0xRRGGBB pixels: grab() clips the box to bounds(), fetches that part
 * of the root window and scales each channel to 8 bits.
 */
#include "e2e/overlay_desktop.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace quelvo::testing {

Screen::Screen() : display_(XOpenDisplay(nullptr)) {}

Screen::~Screen() {
  if (display_) XCloseDisplay(display_);
}

Box Screen::bounds() const {
  return {0, 0, DisplayWidth(display_, DefaultScreen(display_)),
          DisplayHeight(display_, DefaultScreen(display_))};
}

Picture Screen::grab(Box b) const {
  Box s = bounds();
  int x0 = std::max(b.x, 0), y0 = std::max(b.y, 0);
  int x1 = std::min(b.x + b.width, s.width), y1 = std::min(b.y + b.height, s.height);
  Picture p{{x0, y0, x1 - x0, y1 - y0}, {}};
  // XGetImage fails with BadMatch for a rectangle reaching off the screen; a box wholly outside
  // returns here, its width or height zero or negative.
  if (x1 <= x0 || y1 <= y0) return p;
  XImage* image =
      XGetImage(display_, DefaultRootWindow(display_), x0, y0, static_cast<unsigned>(x1 - x0),
                static_cast<unsigned>(y1 - y0), AllPlanes, ZPixmap);
  if (!image) return p;
  auto component = [](unsigned long pixel, unsigned long mask) -> std::uint32_t {
    // Without a set bit in the mask the shift loop would find no end.
    if (!mask) return 0;
    int shift = 0;
    while (!((mask >> shift) & 1)) ++shift;
    // For a mask of 0xF800 the shift is 11 and top is 31, so a field of 15 becomes 123 and 31
    // becomes 255.
    unsigned long value = (pixel & mask) >> shift, top = mask >> shift;
    return static_cast<std::uint32_t>(value * 255 / top);
  };
  p.pixels.reserve(static_cast<std::size_t>(p.box.width * p.box.height));
  for (int y = 0; y < p.box.height; ++y) {
    for (int x = 0; x < p.box.width; ++x) {
      unsigned long v = XGetPixel(image, x, y);
      p.pixels.push_back(component(v, image->red_mask) << 16 |
                         component(v, image->green_mask) << 8 | component(v, image->blue_mask));
    }
  }
  XDestroyImage(image);
  return p;
}

}  // namespace quelvo::testing
