// velmora-test-screenshot OUT.png [WINDOW-ID]: saves what the X server shows
// (the whole screen, or one window) as a PNG, for the shelf's tests and the
// demo. Windows under Xvfb have no compositor, so the screen's pixels are
// what the programs drew.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "imaging/image_codec.h"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: velmora-test-screenshot OUT.png [WINDOW-ID]\n");
    return 2;
  }
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "velmora-test-screenshot: cannot open the display; set DISPLAY\n");
    return 2;
  }
  Window window = DefaultRootWindow(display);
  // Base 0 lets the id be decimal or, with 0x in front, hexadecimal.
  if (argc == 3) window = static_cast<Window>(std::strtoul(argv[2], nullptr, 0));
  XWindowAttributes attributes{};
  if (!XGetWindowAttributes(display, window, &attributes)) {
    std::fprintf(stderr, "velmora-test-screenshot: no window %s\n", argv[2]);
    return 1;
  }
  // Width and height leave out the window's border, and 0, 0 is the corner inside it.
  XImage* image = XGetImage(display, window, 0, 0, static_cast<unsigned>(attributes.width),
                            static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
  if (image == nullptr) {
    std::fprintf(stderr, "velmora-test-screenshot: the window cannot be read\n");
    return 1;
  }
  // The cast comes first so that the whole product is computed as size_t and not as int.
  std::vector<std::uint8_t> bgra(static_cast<std::size_t>(image->width) * image->height * 4);
  for (int y = 0; y < image->height; ++y) {
    for (int x = 0; x < image->width; ++x) {
      const unsigned long pixel = XGetPixel(image, x, y);
      std::uint8_t* p = &bgra[(static_cast<std::size_t>(y) * image->width + x) * 4];
      // The shifts fit a visual with 8 bits a channel, blue lowest and red highest: pixel 0x112233
      // is stored as 33, 22, 11. Other masks would need other shifts.
      p[0] = static_cast<std::uint8_t>(pixel & image->blue_mask);
      p[1] = static_cast<std::uint8_t>((pixel & image->green_mask) >> 8);
      p[2] = static_cast<std::uint8_t>((pixel & image->red_mask) >> 16);
      // The three masks carry no alpha, so each pixel is made opaque.
      p[3] = 255;
    }
  }
  // The result is kept until the image and the display are released, so a failed write frees them
  // too. XDestroyImage also frees the pixel data, which must not be read after it.
  const bool ok = velmora::imaging::EncodePngFile(argv[1], bgra.data(),
                                                  static_cast<std::uint32_t>(image->width),
                                                  static_cast<std::uint32_t>(image->height),
                                                  /*premultiplied=*/false);
  XDestroyImage(image);
  XCloseDisplay(display);
  if (!ok) {
    std::fprintf(stderr, "velmora-test-screenshot: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
