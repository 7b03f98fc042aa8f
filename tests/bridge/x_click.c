/* x_click X Y: moves the pointer of the X display $DISPLAY to the screen point
 * (X, Y) and clicks the first button there, through the XTest extension. A test
 * helper for the widget under Xvfb; it never runs outside a test's display. */
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: x_click X Y\n");
    return 2;
  }
  Display* d = XOpenDisplay(NULL);
  if (d == NULL) {
    fprintf(stderr, "x_click: no display\n");
    return 1;
  }
  int ev = 0, err = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(d, &ev, &err, &major, &minor)) {
    fprintf(stderr, "x_click: no XTest extension\n");
    XCloseDisplay(d);
    return 1;
  }
  XTestFakeMotionEvent(d, -1, atoi(argv[1]), atoi(argv[2]), CurrentTime);
  XSync(d, False);
  usleep(100000);
  XTestFakeButtonEvent(d, 1, True, CurrentTime);
  XSync(d, False);
  usleep(50000);
  XTestFakeButtonEvent(d, 1, False, CurrentTime);
  XSync(d, False);
  XCloseDisplay(d);
  return 0;
}
