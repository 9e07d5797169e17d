// The tray window itself: an undecorated GtkWindow around the web view
// (tray_window_web.cpp), its resize edges, its frame and animation, showing
// and hiding it, and the X11 look at the other windows.
#include "shell/tray_window.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <utility>

#include "core/queue.h"
#include "records/app_log.h"
#include "shell/tray_window_internal.h"

namespace corvane::shell {
namespace {

using records::appLog;
using records::LogLevel;

// Also the event box's border width, so the grips are exactly the strip between the window edge
// and the web view.
constexpr int kGrip = 6;  // px along the edges that resize the window
// Seconds after a left press during which startWindowDrag still uses it once the button is up:
// released 0.2 s ago starts the move, 0.5 s ago is refused.
constexpr double kDragEventAge = 0.35;

// Null on any non-X11 GDK display, which sends the X11 paths below to their GTK fallbacks or makes
// them do nothing.
Display* xdisplay() {
  GdkDisplay* d = gdk_display_get_default();
  if (!d || !GDK_IS_X11_DISPLAY(d)) return nullptr;
  return GDK_DISPLAY_XDISPLAY(d);
}

// Reads only the first 32-bit item of the property and gives nullopt when it is absent, has
// another type or format, or the request fails. The error trap keeps an X error, such as one for a
// window that has gone, from reaching the default handler.
std::optional<unsigned long> windowProperty(Display* dpy, Window w, const char* name, Atom type) {
  Atom prop = XInternAtom(dpy, name, False);
  Atom actual = None;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  gdk_x11_display_error_trap_push(gdk_display_get_default());
  int st = XGetWindowProperty(dpy, w, prop, 0, 1, False, type, &actual, &format, &n, &after, &data);
  gdk_x11_display_error_trap_pop_ignored(gdk_display_get_default());
  std::optional<unsigned long> out;
  if (st == Success && data && n == 1 && format == 32) out = reinterpret_cast<unsigned long*>(data)[0];
  if (data) XFree(data);
  return out;
}

using Impl = TrayWindow::Impl;
using tray_window_detail::kFlushScript;

// Milliseconds as a fraction, for the show and hide timings.
double msSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

// One decimal for the log, e.g. 12.345 becomes "12.3".
std::string oneDecimal(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

// Logs only when orderFront set showStarted, which it does only if the window was not already
// active. The reset makes later focus-ins silent. FALSE lets GTK carry on with its own focus
// handling.
gboolean onFocusIn(GtkWidget*, GdkEventFocus*, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  if (impl->showStarted) {
    appLog(LogLevel::Debug, "window", "shown and focused in " + oneDecimal(msSince(*impl->showStarted)) + " ms");
    impl->showStarted.reset();
  }
  return FALSE;
}

// Watches the root window's active-window property to time the hand-back.
GdkFilterReturn onRootEvent(GdkXEvent* xevent, GdkEvent*, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  auto* ev = static_cast<XEvent*>(xevent);
  // Does nothing unless orderOut started a hide timing, and always returns CONTINUE so GDK still
  // handles the event.
  if (ev->type != PropertyNotify || !impl->hideStarted) return GDK_FILTER_CONTINUE;
  Display* dpy = ev->xproperty.display;
  if (ev->xproperty.atom != XInternAtom(dpy, "_NET_ACTIVE_WINDOW", False)) return GDK_FILTER_CONTINUE;
  auto active = windowProperty(dpy, DefaultRootWindow(dpy), "_NET_ACTIVE_WINDOW", XA_WINDOW);
  // A zero or our own id means focus has not yet moved elsewhere. The first other window to become
  // active ends the timing, and the reset keeps later changes from logging again.
  if (active && *active != 0 && *active != impl->owner->xid()) {
    appLog(LogLevel::Debug, "window", "hidden and focus handed back in " + oneDecimal(msSince(*impl->hideStarted)) + " ms");
    impl->hideStarted.reset();
  }
  return GDK_FILTER_CONTINUE;
}

// A close request becomes the hide action. Without one, the request is swallowed and the window
// stays as it is.
gboolean onDelete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  if (impl->actions.hide) impl->actions.hide();
  return TRUE;  // never closes
}

// Runs only when Control is the sole modifier in the default mask, so Ctrl+Shift+N does nothing.
// Caps Lock is outside that mask, and its upper-case keyval is lowered to match.
gboolean onKey(GtkWidget*, GdkEventKey* e, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  const guint mods = e->state & gtk_accelerator_get_default_mod_mask();
  if (mods != GDK_CONTROL_MASK) return FALSE;
  guint key = gdk_keyval_to_lower(e->keyval);
  // The key counts as handled even when its action is empty, so the page never sees these
  // shortcuts.
  auto run = [](const std::function<void()>& f) {
    if (f) f();
    return TRUE;
  };
  switch (key) {
    case GDK_KEY_comma: return run(impl->actions.openSettings);
    case GDK_KEY_n: return run(impl->actions.newNote);
    case GDK_KEY_w: return run(impl->actions.hide);
    case GDK_KEY_q: return run(impl->actions.quit);
    default: return FALSE;
  }
}

// Updates frame on every configure, even mid-animation, so frame() follows the real window. An
// animation returns early, skipping the callbacks and the monitor check.
gboolean onConfigure(GtkWidget* w, GdkEventConfigure* e, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  int x = 0, y = 0;
  gtk_window_get_position(GTK_WINDOW(w), &x, &y);
  Rect now{double(x), double(y), double(e->width), double(e->height)};
  Rect before = impl->frame;
  impl->frame = now;
  if (impl->animation) return FALSE;
  // Within 1 px of the last applyFrame means the event echoes our own request; only other changes
  // to a visible window are reported.
  bool ours = std::fabs(now.x - impl->requested.x) < 1 && std::fabs(now.y - impl->requested.y) < 1 &&
              std::fabs(now.width - impl->requested.width) < 1 && std::fabs(now.height - impl->requested.height) < 1;
  if (!ours && gtk_widget_get_visible(w)) {
    // A size change wins over a move. A drag of the left edge changes x and width, and reports
    // only resized. moved learns whether the left button is down.
    if ((now.width != before.width || now.height != before.height) && impl->actions.resized) impl->actions.resized();
    else if ((now.x != before.x || now.y != before.y) && impl->actions.moved) impl->actions.moved(impl->leftDown);
  }
  GdkDisplay* d = gtk_widget_get_display(w);
  GdkWindow* gw = gtk_widget_get_window(w);
  // lastMonitor starts at -1, so the first configure only records the monitor index. A later
  // change, e.g. from 0 to 1, calls screenChanged.
  if (gw) {
    GdkMonitor* m = gdk_display_get_monitor_at_window(d, gw);
    int index = -1;
    for (int i = 0; i < gdk_display_get_n_monitors(d); ++i)
      if (gdk_display_get_monitor(d, i) == m) index = i;
    if (impl->lastMonitor >= 0 && index != impl->lastMonitor && impl->actions.screenChanged)
      impl->actions.screenChanged();
    impl->lastMonitor = index;
  }
  return FALSE;
}

// Corners win over sides. In a 400×300 box, (2, 298) has l and b set (298 ≥ 294) and gives
// SOUTH_WEST. With no edge the answer is EAST with isEdge false, so callers must test isEdge.
GdkWindowEdge edgeAt(GtkWidget* box, double x, double y, bool& isEdge) {
  int w = gtk_widget_get_allocated_width(box), h = gtk_widget_get_allocated_height(box);
  bool l = x < kGrip, r = x >= w - kGrip, t = y < kGrip, b = y >= h - kGrip;
  isEdge = l || r || t || b;
  if (t && l) return GDK_WINDOW_EDGE_NORTH_WEST;
  if (t && r) return GDK_WINDOW_EDGE_NORTH_EAST;
  if (b && l) return GDK_WINDOW_EDGE_SOUTH_WEST;
  if (b && r) return GDK_WINDOW_EDGE_SOUTH_EAST;
  if (t) return GDK_WINDOW_EDGE_NORTH;
  if (b) return GDK_WINDOW_EDGE_SOUTH;
  if (l) return GDK_WINDOW_EDGE_WEST;
  return GDK_WINDOW_EDGE_EAST;
}

// Only a single left press (not a double click) on the grip strip starts a resize. The press's
// root position and time hand it to the window manager. TRUE keeps the press from going further.
gboolean onBoxPress(GtkWidget* box, GdkEventButton* e, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  if (e->button != 1 || e->type != GDK_BUTTON_PRESS) return FALSE;
  bool isEdge = false;
  GdkWindowEdge edge = edgeAt(box, e->x, e->y, isEdge);
  if (!isEdge) return FALSE;
  gtk_window_begin_resize_drag(GTK_WINDOW(impl->window), edge, 1, static_cast<int>(e->x_root),
                               static_cast<int>(e->y_root), e->time);
  return TRUE;
}

// The names are indexed by the GdkWindowEdge value, whose order is NW, N, NE, W, E, SW, S, SE. A
// null cursor returns the box to its parent's cursor, and the local reference is dropped once set.
gboolean onBoxMotion(GtkWidget* box, GdkEventMotion* e, gpointer) {
  bool isEdge = false;
  GdkWindowEdge edge = edgeAt(box, e->x, e->y, isEdge);
  GdkWindow* gw = gtk_widget_get_window(box);
  if (!gw) return FALSE;
  static const char* names[] = {"nw-resize", "n-resize", "ne-resize", "w-resize",
                                "e-resize",  "sw-resize", "s-resize", "se-resize"};
  GdkCursor* c = isEdge ? gdk_cursor_new_from_name(gdk_window_get_display(gw), names[edge]) : nullptr;
  gdk_window_set_cursor(gw, c);
  if (c) g_object_unref(c);
  return FALSE;
}

// Remembers the left button for window drags and moves during temporary sizes.
gboolean onViewButton(GtkWidget*, GdkEventButton* e, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  if (e->button != 1) return FALSE;
  // Stores the press's root position, X server time and steady-clock moment for startWindowDrag. A
  // release clears pressTime so no drag can start without a fresh press. FALSE leaves the click to
  // the web view.
  if (e->type == GDK_BUTTON_PRESS) {
    impl->leftDown = true;
    impl->pressRootX = e->x_root;
    impl->pressRootY = e->y_root;
    impl->pressTime = e->time;
    impl->pressAt = std::chrono::steady_clock::now();
  } else if (e->type == GDK_BUTTON_RELEASE) {
    impl->leftDown = false;
    impl->pressTime = 0;
  }
  return FALSE;
}

// Quadratic ease: 0.25 gives 0.125, 0.5 gives 0.5, 0.75 gives 1 − 0.5²/2 = 0.875.
double easeInOut(double t) { return t < 0.5 ? 2 * t * t : 1 - std::pow(-2 * t + 2, 2) / 2; }

// Progress comes from elapsed time, so late ticks do not stretch the animation. Moving x from 100
// to 300 at t = 0.25 gives k = 0.125 and x = 125.
gboolean onAnimationTick(gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - impl->animStart).count() /
             impl->animSeconds;
  if (t >= 1) {
    // Clearing the id first lets the final frame's configure be checked normally; it matches
    // requested, so it reports nothing. The completion is taken out before it runs, so a setFrame
    // called from it keeps its own completion.
    impl->animation = 0;
    impl->applyFrame(impl->animTo);
    auto done = std::move(impl->animationDone);
    impl->animationDone = nullptr;
    if (done) done();
    return G_SOURCE_REMOVE;
  }
  double k = easeInOut(t);
  auto mix = [k](double a, double b) { return a + (b - a) * k; };
  Rect r{mix(impl->animFrom.x, impl->animTo.x), mix(impl->animFrom.y, impl->animTo.y),
         mix(impl->animFrom.width, impl->animTo.width), mix(impl->animFrom.height, impl->animTo.height)};
  impl->applyFrame(r);
  return G_SOURCE_CONTINUE;
}

// The undecorated, resizable window, see-through where a compositor blends,
// placed at `frame`; answers its screen.
GdkScreen* setUpGtkWindow(Impl* impl, const Rect& frame) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  impl->window = window;
  gtk_window_set_title(GTK_WINDOW(window), "Corvane");
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  gtk_window_set_resizable(GTK_WINDOW(window), TRUE);
  gtk_window_set_icon_name(GTK_WINDOW(window), "corvane");
  GdkScreen* screen = gtk_widget_get_screen(window);
  // RGBA visual and app-paintable only under a compositor; otherwise the window stays opaque.
  if (gdk_screen_is_composited(screen)) {
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(window, rgba);
    gtk_widget_set_app_paintable(window, TRUE);
  }
  // setMinimumSize replaces this hint later.
  GdkGeometry geo{};
  geo.min_width = static_cast<int>(kMinimumWindowSize.width);
  geo.min_height = static_cast<int>(kMinimumWindowSize.height);
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geo, GDK_HINT_MIN_SIZE);
  // Sets requested too, so the first configure at this frame counts as ours.
  impl->applyFrame(frame);
  return screen;
}

// The view sits inside an event box whose border is the resize grips; a
// press in the view is remembered for window drags.
void wrapInResizeFrame(Impl* impl, GtkWidget* view, GdkScreen* screen) {
  // One handler for both signals; it tells press from release by event type.
  g_signal_connect(view, "button-press-event", G_CALLBACK(onViewButton), impl);
  g_signal_connect(view, "button-release-event", G_CALLBACK(onViewButton), impl);
  GtkWidget* box = gtk_event_box_new();
  impl->frameBox = box;
  gtk_widget_add_events(box, GDK_POINTER_MOTION_MASK | GDK_BUTTON_PRESS_MASK);
  // The view sits kGrip inside the box, so edgeAt sees only this border.
  gtk_container_set_border_width(GTK_CONTAINER(box), kGrip);
  gtk_container_add(GTK_CONTAINER(box), view);
  // The grips take the page's dark tone (clear where a compositor blends).
  GtkCssProvider* css = gtk_css_provider_new();
  // Applies screen-wide at application priority through the classes that connectWindowSignals
  // adds. The screen keeps its own reference, so the local one is dropped.
  gtk_css_provider_load_from_data(css,
                                  gdk_screen_is_composited(screen)
                                      ? "window.corvane, eventbox.corvane-frame { background-color: transparent; }"
                                      : "window.corvane, eventbox.corvane-frame { background-color: #1e1b2e; }",
                                  -1, nullptr);
  gtk_style_context_add_provider_for_screen(screen, GTK_STYLE_PROVIDER(css), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
}

// Needs window and frameBox, so it must come after setUpGtkWindow and wrapInResizeFrame.
void connectWindowSignals(Impl* impl) {
  GtkWidget* window = impl->window;
  GtkWidget* box = impl->frameBox;
  gtk_style_context_add_class(gtk_widget_get_style_context(box), "corvane-frame");
  gtk_style_context_add_class(gtk_widget_get_style_context(window), "corvane");
  gtk_container_add(GTK_CONTAINER(window), box);
  g_signal_connect(box, "button-press-event", G_CALLBACK(onBoxPress), impl);
  g_signal_connect(box, "motion-notify-event", G_CALLBACK(onBoxMotion), impl);
  g_signal_connect(window, "delete-event", G_CALLBACK(onDelete), impl);
  g_signal_connect(window, "key-press-event", G_CALLBACK(onKey), impl);
  g_signal_connect(window, "configure-event", G_CALLBACK(onConfigure), impl);
  g_signal_connect(window, "focus-in-event", G_CALLBACK(onFocusIn), impl);
  // Root property changes are asked for only on X11, added to the root's existing event mask, so
  // that _NET_ACTIVE_WINDOW changes reach onRootEvent.
  if (GdkWindow* root = gdk_get_default_root_window(); root && GDK_IS_X11_WINDOW(root)) {
    gdk_window_set_events(root, static_cast<GdkEventMask>(gdk_window_get_events(root) | GDK_PROPERTY_CHANGE_MASK));
    gdk_window_add_filter(root, onRootEvent, impl);
  }
}

}  // namespace

// The constructor is private, hence the plain new. The steps run in order because each uses what
// the one before stored in impl. Only the box tree is shown, so the window stays hidden. Realizing
// it gives xid() a value before the first show.
std::shared_ptr<TrayWindow> TrayWindow::create(const Rect& frame, std::shared_ptr<bridge::Bridge> bridge,
                                               const std::string& webRoot, media::NotesFolders notesFolders,
                                               TrayWindowActions actions) {
  auto self = std::shared_ptr<TrayWindow>(new TrayWindow());
  self->impl_ = std::make_unique<Impl>();
  Impl* impl = self->impl_.get();
  impl->owner = self.get();
  impl->bridge = std::move(bridge);
  impl->actions = std::move(actions);
  GdkScreen* screen = setUpGtkWindow(impl, frame);
  GtkWidget* view = tray_window_detail::createWebView(impl, screen, webRoot, std::move(notesFolders));
  wrapInResizeFrame(impl, view, screen);
  connectWindowSignals(impl);
  gtk_widget_show_all(impl->frameBox);
  gtk_widget_realize(impl->window);

  return self;
}

// The root filter and timer are removed before the window goes, so neither calls into an Impl that
// is being destroyed.
TrayWindow::~TrayWindow() {
  if (!impl_) return;
  if (GdkWindow* root = gdk_get_default_root_window()) gdk_window_remove_filter(root, onRootEvent, impl_.get());
  if (impl_->animation) g_source_remove(impl_->animation);
  if (impl_->window) gtk_widget_destroy(impl_->window);
  if (impl_->content) g_object_unref(impl_->content);
}

// Work areas, so panels are left out. The primary monitor comes first when there is one; the
// others follow in monitor order.
std::vector<Rect> TrayWindow::visibleFrames() {
  std::vector<Rect> out;
  GdkDisplay* d = gdk_display_get_default();
  if (!d) return out;
  GdkMonitor* primary = gdk_display_get_primary_monitor(d);
  int n = gdk_display_get_n_monitors(d);
  for (int i = 0; i < n; ++i) {
    GdkMonitor* m = gdk_display_get_monitor(d, i);
    GdkRectangle wa;
    gdk_monitor_get_workarea(m, &wa);
    Rect r{double(wa.x), double(wa.y), double(wa.width), double(wa.height)};
    if (m == primary) out.insert(out.begin(), r);
    else out.push_back(r);
  }
  return out;
}

// The answer indexes the list from visibleFrames.
std::optional<size_t> TrayWindow::windowScreen() {
  auto frames = visibleFrames();
  return bestScreen(impl_->frame, frames);
}

Rect TrayWindow::frame() { return impl_->frame; }

void TrayWindow::setFrame(const Rect& frame, double seconds, std::function<void()> done) {
  if (impl_->animation) {
    g_source_remove(impl_->animation);
    impl_->animation = 0;
    // The interrupted animation's completion never runs; the generation rule
    // of the controller relies on only the last one finishing.
    impl_->animationDone = nullptr;
  }
  // A hidden window or a zero duration jumps at once. The completion is still posted to the main
  // queue, never called inline, as in the animated case.
  if (seconds <= 0 || !gtk_widget_get_visible(impl_->window)) {
    impl_->applyFrame(frame);
    if (done) mainQueue().post(std::move(done));
    return;
  }
  impl_->animFrom = impl_->frame;
  impl_->animTo = frame;
  impl_->animSeconds = seconds;
  impl_->animStart = std::chrono::steady_clock::now();
  impl_->animationDone = std::move(done);
  // A 16 ms timer, about 60 ticks a second, so a 0.25 s move takes roughly 16 steps.
  impl_->animation = g_timeout_add(16, onAnimationTick, impl_.get());
}

// Fractional sizes are truncated: 320.7 becomes 320.
void TrayWindow::setMinimumSize(const Size& size) {
  GdkGeometry geo{};
  geo.min_width = static_cast<int>(size.width);
  geo.min_height = static_cast<int>(size.height);
  gtk_window_set_geometry_hints(GTK_WINDOW(impl_->window), nullptr, &geo, GDK_HINT_MIN_SIZE);
}

bool TrayWindow::isVisible() { return gtk_widget_get_visible(impl_->window); }

void TrayWindow::orderFront() {
  GtkWindow* w = GTK_WINDOW(impl_->window);
  // Only a window that was not active starts a show timing.
  if (!gtk_window_is_active(w)) impl_->showStarted = std::chrono::steady_clock::now();
  bool wasVisible = gtk_widget_get_visible(impl_->window);
  // A hidden window is put back at the frame orderOut saved.
  if (!wasVisible) impl_->applyFrame(impl_->frame);
  gtk_widget_show(impl_->window);
  GdkWindow* gw = gtk_widget_get_window(impl_->window);
  guint32 ts = GDK_CURRENT_TIME;
  // Presents with a real X server timestamp rather than GDK_CURRENT_TIME, which window managers
  // use in their focus-stealing checks.
  if (gw && GDK_IS_X11_WINDOW(gw)) ts = gdk_x11_get_server_time(gw);
  gtk_window_present_with_time(w, ts);
  // Keyboard focus goes to the page.
  gtk_widget_grab_focus(GTK_WIDGET(impl_->view));
}

void TrayWindow::orderOut() {
  // Remember where it was so the next show puts it back there.
  if (gtk_widget_get_visible(impl_->window)) {
    int x = 0, y = 0, w = 0, h = 0;
    gtk_window_get_position(GTK_WINDOW(impl_->window), &x, &y);
    gtk_window_get_size(GTK_WINDOW(impl_->window), &w, &h);
    impl_->frame = Rect{double(x), double(y), double(w), double(h)};
  }
  // The hide timing and the page flush happen only when the window was showing. The flush is not
  // waited for, and is skipped before the page has loaded.
  if (gtk_widget_get_visible(impl_->window)) {
    impl_->hideStarted = std::chrono::steady_clock::now();
    // A hidden tray may be quit or killed before the editor's pause ends.
    if (impl_->loadedOnce)
      webkit_web_view_evaluate_javascript(impl_->view, kFlushScript, -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  }
  gtk_widget_hide(impl_->window);
}

// With no X11 display or no active window, it falls back to GTK's idea of whether the tray is
// active. pid stays 0 when the window has no _NET_WM_PID.
std::optional<ForeignApp> TrayWindow::frontmostApp(bool& ownIsFront) {
  ownIsFront = false;
  Display* dpy = xdisplay();
  if (!dpy) {
    ownIsFront = gtk_window_is_active(GTK_WINDOW(impl_->window));
    return std::nullopt;
  }
  auto active = windowProperty(dpy, DefaultRootWindow(dpy), "_NET_ACTIVE_WINDOW", XA_WINDOW);
  if (!active || *active == 0) {
    ownIsFront = gtk_window_is_active(GTK_WINDOW(impl_->window));
    return std::nullopt;
  }
  ForeignApp app{*active, 0};
  if (auto pid = windowProperty(dpy, static_cast<Window>(*active), "_NET_WM_PID", XA_CARDINAL))
    app.pid = static_cast<int64_t>(*pid);
  // A match by process or by window id counts as the tray itself, so no foreign app is returned.
  if (app.pid == ::getpid() || app.window == xid()) {
    ownIsFront = true;
    return std::nullopt;
  }
  return app;
}

bool TrayWindow::isRunning(const ForeignApp& app) {
  // Signal 0 only probes the process. Only ESRCH counts as gone; EPERM still counts as alive. pid
  // 0 skips the probe.
  if (app.pid > 0 && ::kill(static_cast<pid_t>(app.pid), 0) != 0 && errno == ESRCH) return false;
  Display* dpy = xdisplay();
  if (!dpy || !app.window) return false;
  XWindowAttributes attrs;
  gdk_x11_display_error_trap_push(gdk_display_get_default());
  // The window must still answer: the call must succeed and raise no trapped error.
  Status ok = XGetWindowAttributes(dpy, static_cast<Window>(app.window), &attrs);
  bool failed = gdk_x11_display_error_trap_pop(gdk_display_get_default()) != 0;
  return ok && !failed;
}

void TrayWindow::activate(const ForeignApp& app) {
  Display* dpy = xdisplay();
  if (!dpy || !app.window) return;
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.serial = 0;
  ev.xclient.send_event = True;
  ev.xclient.message_type = XInternAtom(dpy, "_NET_ACTIVE_WINDOW", False);
  ev.xclient.window = static_cast<Window>(app.window);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = 2;  // from a pager: window managers honour it without a user time
  ev.xclient.data.l[1] = CurrentTime;
  gdk_x11_display_error_trap_push(gdk_display_get_default());
  // Sent to the root with the redirect and notify masks, as EWMH asks. The flush sends it now, and
  // any error is trapped and ignored.
  XSendEvent(dpy, DefaultRootWindow(dpy), False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
  XFlush(dpy);
  gdk_x11_display_error_trap_pop_ignored(gdk_display_get_default());
}

void TrayWindow::startWindowDrag() {
  // Needs a press from onViewButton. A held button has no age limit; a released one must be within
  // kDragEventAge.
  if (!impl_->pressTime) return;
  double age = std::chrono::duration<double>(std::chrono::steady_clock::now() - impl_->pressAt).count();
  if (!impl_->leftDown && age > kDragEventAge) return;
  gtk_window_begin_move_drag(GTK_WINDOW(impl_->window), 1, static_cast<int>(impl_->pressRootX),
                             static_cast<int>(impl_->pressRootY), impl_->pressTime);
}

// 0 before realization or on a non-X11 window.
unsigned long TrayWindow::xid() {
  GdkWindow* gw = gtk_widget_get_window(impl_->window);
  if (!gw || !GDK_IS_X11_WINDOW(gw)) return 0;
  return GDK_WINDOW_XID(gw);
}

void* TrayWindow::nativeWindow() { return impl_->window; }

// Needs both XTEST and XInput, and a server answering the 2.2 version query with major 2 or above.
// XIQueryVersion overwrites major and minor with the server's version.
bool x11InputAvailable() {
  Display* dpy = xdisplay();
  if (!dpy) return false;
  int op = 0, ev = 0, err = 0;
  if (!XQueryExtension(dpy, "XTEST", &op, &ev, &err)) return false;
  if (!XQueryExtension(dpy, "XInputExtension", &op, &ev, &err)) return false;
  int major = 2, minor = 2;
  return XIQueryVersion(dpy, &major, &minor) == Success && major >= 2;
}

}  // namespace corvane::shell
