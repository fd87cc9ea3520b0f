/* A window manager just big enough for the window tests under Xvfb, which has
 * none: it maps windows, grants their configure requests and keeps
 * _NET_WM_STATE the way clients ask, so "always on top" shows in the property.
 *
 *   test_wm               run until killed; prints "ready" once it manages the screen
 *   test_wm close WINDOW  ask WINDOW (an X id) to close, as a frame's close button does
 */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int redirect_refused = 0;

static int on_error(Display* dpy, XErrorEvent* e) {
  (void)dpy;
  if (e->error_code == BadAccess) redirect_refused = 1;
  return 0; /* windows may vanish between an event and our answer */
}

static int send_close(Display* dpy, Window w) {
  XEvent ev;
  memset(&ev, 0, sizeof ev);
  ev.xclient.type = ClientMessage;
  ev.xclient.window = w;
  ev.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = (long)XInternAtom(dpy, "WM_DELETE_WINDOW", False);
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(dpy, w, False, NoEventMask, &ev);
  XSync(dpy, False);
  return 0;
}

/* Applies one _NET_WM_STATE request (0 remove, 1 add, 2 toggle) for `atom`. */
static void change_state(Display* dpy, Window w, Atom wm_state, long action, Atom atom) {
  Atom type;
  int format;
  unsigned long count = 0, after;
  unsigned char* data = NULL;
  Atom states[32];
  unsigned long n = 0, i;
  int present = 0;

  if (atom == None) return;
  if (XGetWindowProperty(dpy, w, wm_state, 0, 32, False, XA_ATOM, &type, &format, &count, &after, &data) == Success &&
      data) {
    for (i = 0; i < count && n < 32; i++) {
      Atom a = ((Atom*)data)[i];
      if (a == atom)
        present = 1;
      else
        states[n++] = a;
    }
    XFree(data);
  }
  if ((action == 1 || (action == 2 && !present)) && n < 32) states[n++] = atom;
  XChangeProperty(dpy, w, wm_state, XA_ATOM, 32, PropModeReplace, (unsigned char*)states, (int)n);
}

int main(int argc, char** argv) {
  Display* dpy = XOpenDisplay(NULL);
  if (!dpy) {
    fprintf(stderr, "test_wm: cannot open display\n");
    return 1;
  }
  if (argc == 3 && strcmp(argv[1], "close") == 0) return send_close(dpy, (Window)strtoul(argv[2], NULL, 0));

  XSetErrorHandler(on_error);
  Window root = DefaultRootWindow(dpy);
  XSelectInput(dpy, root, SubstructureRedirectMask | SubstructureNotifyMask);
  XSync(dpy, False);
  if (redirect_refused) {
    fprintf(stderr, "test_wm: another window manager runs\n");
    return 2;
  }

  Atom wm_state = XInternAtom(dpy, "_NET_WM_STATE", False);
  Atom supported[] = {XInternAtom(dpy, "_NET_SUPPORTED", False), wm_state,
                      XInternAtom(dpy, "_NET_WM_STATE_ABOVE", False), XInternAtom(dpy, "_NET_WM_STATE_BELOW", False),
                      XInternAtom(dpy, "_NET_SUPPORTING_WM_CHECK", False)};
  XChangeProperty(dpy, root, supported[0], XA_ATOM, 32, PropModeReplace, (unsigned char*)supported,
                  (int)(sizeof supported / sizeof supported[0]));
  Window check = XCreateSimpleWindow(dpy, root, 0, 0, 1, 1, 0, 0, 0);
  XChangeProperty(dpy, root, supported[4], XA_WINDOW, 32, PropModeReplace, (unsigned char*)&check, 1);
  XChangeProperty(dpy, check, supported[4], XA_WINDOW, 32, PropModeReplace, (unsigned char*)&check, 1);
  XChangeProperty(dpy, check, XInternAtom(dpy, "_NET_WM_NAME", False), XInternAtom(dpy, "UTF8_STRING", False), 8,
                  PropModeReplace, (unsigned char*)"test_wm", 7);
  XSync(dpy, False);
  printf("ready\n");
  fflush(stdout);

  for (;;) {
    XEvent ev;
    XNextEvent(dpy, &ev);
    if (ev.type == MapRequest) {
      XMapWindow(dpy, ev.xmaprequest.window);
      XSetInputFocus(dpy, ev.xmaprequest.window, RevertToPointerRoot, CurrentTime);
    } else if (ev.type == ConfigureRequest) {
      XConfigureRequestEvent* r = &ev.xconfigurerequest;
      XWindowChanges c = {r->x, r->y, r->width, r->height, r->border_width, r->above, r->detail};
      XConfigureWindow(dpy, r->window, (unsigned)r->value_mask, &c);
    } else if (ev.type == ClientMessage && ev.xclient.message_type == wm_state) {
      change_state(dpy, ev.xclient.window, wm_state, ev.xclient.data.l[0], (Atom)ev.xclient.data.l[1]);
      change_state(dpy, ev.xclient.window, wm_state, ev.xclient.data.l[0], (Atom)ev.xclient.data.l[2]);
    }
    XFlush(dpy);
  }
}
