// Minimal X11 client for window tests: find top-level windows by title, read their geometry,
// map state and size hints, and ask a window to close the way a window manager does.
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <optional>
#include <string>
#include <vector>

namespace kestrel::test {

struct XWindowInfo {
  Window id = 0;
  std::string title;
  int x = 0, y = 0;  // relative to the root window
  int width = 0, height = 0;
  bool mapped = false;
  bool fixed_size = false;  // size hints with min == max
  int min_width = 0, min_height = 0, max_width = 0, max_height = 0;
};

class XProbe {
 public:
  explicit XProbe(const std::string& display) : display_(XOpenDisplay(display.c_str())) {
    // Windows come and go while the tree is walked; Xlib's default handler would end the test
    // process on the first BadWindow.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  }
  ~XProbe() {
    if (display_ != nullptr) {
      XCloseDisplay(display_);
    }
  }
  XProbe(const XProbe&) = delete;
  XProbe& operator=(const XProbe&) = delete;

  bool ok() const { return display_ != nullptr; }

  int screen_width() const { return DisplayWidth(display_, DefaultScreen(display_)); }
  int screen_height() const { return DisplayHeight(display_, DefaultScreen(display_)); }

  // Every window under the root (any depth) whose WM_NAME is `title`.
  std::vector<XWindowInfo> find(const std::string& title) {
    std::vector<XWindowInfo> out;
    walk(DefaultRootWindow(display_), title, out);
    return out;
  }

  std::optional<XWindowInfo> find_one(const std::string& title) {
    auto all = find(title);
    if (all.empty()) {
      return std::nullopt;
    }
    return all.front();
  }

  // The icons a window offers the window manager (_NET_WM_ICON): each size with its pixels as
  // ARGB, row by row.
  struct Icon {
    int width = 0, height = 0;
    std::vector<unsigned long> argb;
  };
  std::vector<Icon> icons(Window window) {
    std::vector<Icon> out;
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display_, window, XInternAtom(display_, "_NET_WM_ICON", False), 0,
                           1L << 24, False, XA_CARDINAL, &type, &format, &count, &after,
                           &data) != Success ||
        data == nullptr) {
      return out;
    }
    // Format 32 comes as longs whatever their width.
    const auto* values = reinterpret_cast<const unsigned long*>(data);
    unsigned long at = 0;
    while (at + 2 <= count) {
      Icon icon;
      icon.width = static_cast<int>(values[at]);
      icon.height = static_cast<int>(values[at + 1]);
      const unsigned long pixels = static_cast<unsigned long>(icon.width) * icon.height;
      at += 2;
      if (icon.width <= 0 || icon.height <= 0 || at + pixels > count) {
        break;
      }
      icon.argb.assign(values + at, values + at + pixels);
      at += pixels;
      out.push_back(std::move(icon));
    }
    XFree(data);
    return out;
  }

  // What a window manager sends when the user clicks the close button.
  void request_close(Window window) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display_, window, False, NoEventMask, &event);
    XFlush(display_);
  }

 private:
  void walk(Window window, const std::string& title, std::vector<XWindowInfo>& out) {
    char* name = nullptr;
    if (XFetchName(display_, window, &name) != 0 && name != nullptr) {
      if (title == name) {
        auto info = describe(window, name);
        if (info.id != 0) {
          out.push_back(info);
        }
      }
      XFree(name);
    }
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(display_, window, &root, &parent, &children, &count) != 0) {
      for (unsigned int i = 0; i < count; ++i) {
        walk(children[i], title, out);
      }
      if (children != nullptr) {
        XFree(children);
      }
    }
  }

  XWindowInfo describe(Window window, const char* name) {
    XWindowInfo info;
    info.id = window;
    info.title = name;
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display_, window, &attributes) == 0) {
      info.id = 0;  // gone meanwhile
      return info;
    }
    {
      info.width = attributes.width;
      info.height = attributes.height;
      info.mapped = attributes.map_state == IsViewable;
      Window child = 0;
      if (!XTranslateCoordinates(display_, window, DefaultRootWindow(display_), 0, 0, &info.x,
                                 &info.y, &child)) {
        info.id = 0;
        return info;
      }
    }
    XSizeHints hints{};
    long supplied = 0;
    if (XGetWMNormalHints(display_, window, &hints, &supplied) != 0 && (hints.flags & PMinSize) &&
        (hints.flags & PMaxSize)) {
      info.min_width = hints.min_width;
      info.min_height = hints.min_height;
      info.max_width = hints.max_width;
      info.max_height = hints.max_height;
      info.fixed_size = hints.min_width == hints.max_width && hints.min_height == hints.max_height;
    }
    // Had it gone meanwhile, some of the answers above are missing: drop the whole sample.
    if (XGetWindowAttributes(display_, window, &attributes) == 0) {
      info.id = 0;
    }
    return info;
  }

  Display* display_;
};

}  // namespace kestrel::test
