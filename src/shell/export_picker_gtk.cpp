/*
 * Shows a panel of five export format cards centred on a screen and turns one key press or click
 * into either a picked format or a cancel. show builds the window, grabs the keys 1–5, keypad 1–5
 * and Escape on the root window, and selects XInput2 raw button presses before presenting the
 * panel. A GDK event filter maps grabbed keys to finish, and a click outside the panel cancels. A
 * click on a card plays a shrink-and-return animation driven by a timer, then picks that card.
 * finish tears down the window, grabs and timer through close, and then runs at most one of the
 * stored callbacks. exportPickerCardAt is the single card geometry used by hovering, clicking and
 * drawing.
 */
#include "shell/export_picker_gtk.h"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "records/app_log.h"
#include "shell/panel_place.h"

namespace corvane::shell {

// Returns -1 above or below the card row, and also in the gaps between cards when kCardStep is
// wider than kCardWidth. Otherwise card i spans [kCardX + kCardStep·i, that + kCardWidth).
int exportPickerCardAt(double x, double y) {
  using S = ExportPickerStyle;
  if (y < S::kCardY || y >= S::kCardY + S::kCardHeight) return -1;
  for (int i = 0; i < 5; ++i) {
    double left = S::kCardX + S::kCardStep * i;
    if (x >= left && x < left + S::kCardWidth) return i;
  }
  return -1;
}

namespace {

using S = ExportPickerStyle;
// The accent colour as RGB, shared by the hover glow, the card borders and the extension text.
constexpr double kAccent[3] = {0.36, 0.42, 1.0};

// Lays out one line of text; the caller owns the layout.
PangoLayout* textLayout(cairo_t* cr, const std::string& text, const char* family, double size, bool bold) {
  PangoLayout* layout = pango_cairo_create_layout(cr);
  PangoFontDescription* font = pango_font_description_new();
  pango_font_description_set_family(font, family);
  // The size is absolute, in Pango units, so it is in device-independent pixels rather than
  // points.
  pango_font_description_set_absolute_size(font, size * PANGO_SCALE);
  pango_font_description_set_weight(font, bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
  pango_layout_set_font_description(layout, font);
  pango_font_description_free(font);
  pango_layout_set_text(layout, text.c_str(), -1);
  return layout;
}

// One key the open picker takes for itself.
struct GrabbedKey {
  KeyCode code;
  // Also the card number, so key n picks card n − 1.
  int number;  // 1–5, or 0 for Escape
};

class GtkExportPicker final : public exports::FormatPicker {
 public:
  // Closing here removes the window, grabs and timer but runs neither callback.
  ~GtkExportPicker() override { close(); }

  void show(std::function<void(std::string_view)> onPick, std::function<void()> onCancel) override {
    // A second action while the panel is open starts over with the new selection.
    finish(-1);
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display)) {
      records::appLog(records::LogLevel::Warn, "export", "format picker needs an X11 display");
      // Without X11 no window is built and the request is cancelled at once.
      if (onCancel) onCancel();
      return;
    }
    onPick_ = std::move(onPick);
    onCancel_ = std::move(onCancel);
    // Clears the hover and press state left from an earlier panel.
    hovered_ = pressed_ = -1;
    build(display);
    // The keys and clicks are watched before the panel can be seen, so
    // nothing pressed once it shows goes elsewhere.
    installMonitors(display);
    present();
    records::appLog(records::LogLevel::Info, "export", "format picker shown");
  }

 private:
  void build(GdkDisplay* display) {
    GtkWidget* window = newPanelWindow("corvane-export-picker", GDK_WINDOW_TYPE_HINT_UTILITY, false);
    gtk_widget_add_events(window, GDK_BUTTON_PRESS_MASK | GDK_POINTER_MOTION_MASK | GDK_LEAVE_NOTIFY_MASK);
    g_signal_connect(window, "draw", G_CALLBACK(&GtkExportPicker::onDraw), this);
    g_signal_connect(window, "motion-notify-event", G_CALLBACK(&GtkExportPicker::onMotion), this);
    g_signal_connect(window, "leave-notify-event", G_CALLBACK(&GtkExportPicker::onLeave), this);
    g_signal_connect(window, "button-press-event", G_CALLBACK(&GtkExportPicker::onButton), this);
    gtk_window_resize(GTK_WINDOW(window), S::kWidth, S::kHeight);

    // Centred on the screen under the pointer, else the primary, else the first.
    const Rect screen = panelScreen(display, false).screen;
    // For example, a 1920-wide screen at x 0 and a 600-wide panel give x_ = 660.
    x_ = static_cast<int>(screen.x + (screen.width - S::kWidth) / 2);
    y_ = static_cast<int>(screen.y + (screen.height - S::kHeight) / 2);
    gtk_window_move(GTK_WINDOW(window), x_, y_);
    // Kept so pointerInside can compare device pixels with this frame.
    scale_ = gtk_widget_get_scale_factor(window);
    window_ = window;
  }

  void present() {
    GtkWidget* window = window_;
    gtk_widget_show_all(window);
    // Without a compositor the transparent corners would show black: cut them off.
    if (!gdk_screen_is_composited(gtk_widget_get_screen(window))) {
      // A one-bit mask: the pixels inside the rounded outline stay, and those outside become part
      // of no window.
      cairo_surface_t* mask = cairo_image_surface_create(CAIRO_FORMAT_A1, S::kWidth, S::kHeight);
      cairo_t* cr = cairo_create(mask);
      roundedRect(cr, 0, 0, S::kWidth, S::kHeight, S::kCornerRadius);
      cairo_fill(cr);
      cairo_destroy(cr);
      cairo_region_t* shape = gdk_cairo_region_create_from_surface(mask);
      gtk_widget_shape_combine_region(window, shape);
      cairo_region_destroy(shape);
      cairo_surface_destroy(mask);
    }
  }

  // The keys 1–5 and Escape on the root window, and raw button presses.
  void installMonitors(GdkDisplay* display) {
    Display* x = gdk_x11_display_get_xdisplay(display);
    Window root = DefaultRootWindow(x);
    keys_.clear();
    // Keysyms without a keycode are skipped, and a keycode already grabbed is not grabbed twice.
    auto add = [&](KeySym sym, int number, bool keypad) {
      KeyCode code = XKeysymToKeycode(x, sym);
      if (!code) return;
      for (const auto& k : keys_)
        if (k.code == code) return;
      keys_.push_back({code, number});
      // The main row in every state; the keypad only gives digits with NumLock (Mod2).
      if (!keypad) {
        gdk_x11_display_error_trap_push(display);
        // An AnyModifier grab fails as a whole when any combination is already held elsewhere, and
        // the loop below then grabs the combinations one by one.
        XGrabKey(x, code, AnyModifier, root, False, GrabModeAsync, GrabModeAsync);
        if (gdk_x11_display_error_trap_pop(display) == 0) return;
      }
      // One combination at a time (someone may hold a shortcut on this key).
      int taken = 0;
      // Five modifier sets times four lock states gives 20 attempts; a keypad key only tries the 2
      // states that include Mod2, so it gets 10.
      for (unsigned mods : {0u, unsigned(ShiftMask), unsigned(ControlMask), unsigned(Mod1Mask), unsigned(Mod4Mask)})
        for (unsigned locks : {0u, unsigned(LockMask), unsigned(Mod2Mask), unsigned(LockMask | Mod2Mask)}) {
          if (keypad && !(locks & Mod2Mask)) continue;
          gdk_x11_display_error_trap_push(display);
          XGrabKey(x, code, mods | locks, root, False, GrabModeAsync, GrabModeAsync);
          if (gdk_x11_display_error_trap_pop(display) == 0) ++taken;
        }
      // A warning is logged only when no combination at all could be grabbed.
      if (taken == 0)
        records::appLog(records::LogLevel::Warn, "export",
                        "picker key " + std::to_string(number) + " is held by another program");
    };
    // The digit keysyms are consecutive, so XK_0 + n gives XK_1 to XK_5.
    for (int n = 1; n <= 5; ++n) add(XK_0 + n, n, false);
    for (int n = 1; n <= 5; ++n) add(XK_KP_0 + n, n, true);
    add(XK_Escape, 0, false);
    int event = 0, error = 0;
    // Without XInput2, rawSelected_ stays false and clicks outside the panel are not seen.
    if (XQueryExtension(x, "XInputExtension", &xiOpcode_, &event, &error)) {
      unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
      XISetMask(bits, XI_RawButtonPress);
      XIEventMask mask{XIAllMasterDevices, int(sizeof bits), bits};
      gdk_x11_display_error_trap_push(display);
      XISelectEvents(x, root, &mask, 1);
      rawSelected_ = gdk_x11_display_error_trap_pop(display) == 0;
    }
    // A null window makes the filter see the events of every window, including those of the root.
    gdk_window_add_filter(nullptr, &GtkExportPicker::filter, this);
    filtering_ = true;
  }

  void removeMonitors() {
    // The flag makes removal idempotent, since both close and the destructor reach it.
    if (!filtering_) return;
    filtering_ = false;
    gdk_window_remove_filter(nullptr, &GtkExportPicker::filter, this);
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display)) return;
    Display* x = gdk_x11_display_get_xdisplay(display);
    Window root = DefaultRootWindow(x);
    gdk_x11_display_error_trap_push(display);
    // Ungrabbing with AnyModifier also releases the grabs made combination by combination.
    for (const auto& key : keys_) XUngrabKey(x, key.code, AnyModifier, root);
    if (rawSelected_) {
      unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
      XIEventMask mask{XIAllMasterDevices, int(sizeof bits), bits};
      // An all-zero mask deselects the raw button presses.
      XISelectEvents(x, root, &mask, 1);
      rawSelected_ = false;
    }
    gdk_x11_display_error_trap_pop_ignored(display);
    keys_.clear();
  }

  void close() {
    removeMonitors();
    if (animation_) g_source_remove(animation_);
    animation_ = 0;
    if (window_) gtk_widget_destroy(window_);
    window_ = nullptr;
  }

  // Closes the panel and runs exactly one callback: the pick of `card`, or
  // the cancel when card is -1. Nothing when the panel is not open.
  void finish(int card) {
    // A finish after the panel is already closed, such as a key press during the press animation
    // followed by the timer, does nothing.
    if (!window_) return;
    close();
    // The callbacks are moved into locals before either runs, so a callback that calls show again
    // keeps the new callbacks it stores.
    auto pick = std::move(onPick_);
    auto cancel = std::move(onCancel_);
    onPick_ = nullptr;
    onCancel_ = nullptr;
    if (card >= 0) {
      records::appLog(records::LogLevel::Info, "export",
                      "format picked: " + std::string(exports::kExportFormats[card].extension));
      if (pick) pick(exports::kExportFormats[card].extension);
    } else {
      records::appLog(records::LogLevel::Info, "export", "format picker closed");
      if (cancel) cancel();
    }
  }

  bool pointerInside(Display* x) {
    Window rootReturn, child;
    int rx = 0, ry = 0, wx, wy;
    unsigned mask;
    if (!XQueryPointer(x, DefaultRootWindow(x), &rootReturn, &child, &rx, &ry, &wx, &wy, &mask)) return false;
    // The pointer is in device pixels, the frame in GDK's scaled units.
    return rx >= x_ * scale_ && rx < (x_ + S::kWidth) * scale_ && ry >= y_ * scale_ && ry < (y_ + S::kHeight) * scale_;
  }

  static GdkFilterReturn filter(GdkXEvent* native, GdkEvent*, gpointer data) {
    auto* self = static_cast<GtkExportPicker*>(data);
    auto* xe = static_cast<XEvent*>(native);
    if (xe->type == KeyPress || xe->type == KeyRelease) {
      // Keys that were not grabbed pass on to GTK untouched.
      auto it = std::find_if(self->keys_.begin(), self->keys_.end(),
                             [&](const GrabbedKey& k) { return k.code == xe->xkey.keycode; });
      if (it == self->keys_.end()) return GDK_FILTER_CONTINUE;
      if (xe->type == KeyPress) {
        // Digits are passed as "1" to "5" and Escape as an empty string with its flag set. A Pick
        // maps to card number − 1, and any other action cancels. Key releases are swallowed so
        // they reach no other window.
        auto key = exports::pickerKeyAction(it->number ? std::to_string(it->number) : std::string(), it->number == 0);
        int card = key.action == exports::PickerKey::Action::Pick ? it->number - 1 : -1;
        self->finish(card);
      }
      return GDK_FILTER_REMOVE;
    }
    if (xe->type == GenericEvent && xe->xcookie.extension == self->xiOpcode_ && xe->xcookie.evtype == XI_RawButtonPress) {
      auto* raw = static_cast<XIRawEvent*>(xe->xcookie.data);
      // Only the left and right buttons count. Presses inside the panel are left to onButton, and
      // the raw event is removed either way.
      if (raw && (raw->detail == 1 || raw->detail == 3) && !self->pointerInside(xe->xany.display)) self->finish(-1);
      return GDK_FILTER_REMOVE;
    }
    return GDK_FILTER_CONTINUE;
  }

  static gboolean onDraw(GtkWidget*, cairo_t* cr, gpointer data) {
    auto* self = static_cast<GtkExportPicker*>(data);
    // The SOURCE operator replaces the window's pixels with full transparency, so the corners
    // outside the rounded rectangle stay clear.
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_rgba(cr, 0, 0, 0, 0);
    cairo_paint(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
    roundedRect(cr, 0, 0, S::kWidth, S::kHeight, S::kCornerRadius);
    cairo_set_source_rgba(cr, 0.1, 0.1, 0.16, 1);
    cairo_fill(cr);
    for (int i = 0; i < 5; ++i) self->drawCard(cr, i);
    return TRUE;
  }

  void drawCard(cairo_t* cr, int i) {
    const auto& format = exports::kExportFormats[i];
    const bool hover = hovered_ == i;
    double x = S::kCardX + S::kCardStep * i, y = S::kCardY, w = S::kCardWidth, h = S::kCardHeight;
    cairo_save(cr);
    if (pressed_ == i) {
      // The scale is applied around the card's centre, so the card shrinks in place.
      cairo_translate(cr, x + w / 2, y + h / 2);
      cairo_scale(cr, pressScale_, pressScale_);
      cairo_translate(cr, -(x + w / 2), -(y + h / 2));
    }
    if (hover) {  // the accent glow: radius 8, opacity 0.55
      // Four rings at k = 8, 6, 4 and 2, each extending k/2 past the card. Their alpha rises from
      // 0.1375·0.2 = 0.0275 at the outermost ring to 0.1375·0.8 = 0.11 at the innermost.
      for (int k = 8; k >= 1; k -= 2) {
        roundedRect(cr, x - k / 2.0, y - k / 2.0, w + k, h + k, S::kCardRadius + k / 2.0);
        cairo_set_source_rgba(cr, kAccent[0], kAccent[1], kAccent[2], 0.55 * 0.25 * (1.0 - k / 10.0));
        cairo_fill(cr);
      }
    }
    roundedRect(cr, x, y, w, h, S::kCardRadius);
    cairo_set_source_rgba(cr, 0.14, 0.14, 0.24, 1);
    cairo_fill_preserve(cr);
    cairo_set_line_width(cr, S::kBorderWidth);
    cairo_set_source_rgba(cr, kAccent[0], kAccent[1], kAccent[2], hover ? 0.9 : 0.3);
    cairo_stroke(cr);

    std::string upper(format.extension);
    // The cast to unsigned char keeps toupper defined for bytes above 127.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    int tw, th;
    PangoLayout* ext = textLayout(cr, upper, "Monospace", 13, true);
    pango_layout_get_pixel_size(ext, &tw, &th);
    // The format name is placed below the extension's measured height, not at a fixed offset.
    double extBottom = y + S::kExtensionTop + th;
    cairo_move_to(cr, x + (w - tw) / 2, y + S::kExtensionTop);
    cairo_set_source_rgba(cr, kAccent[0], kAccent[1], kAccent[2], 1);
    pango_cairo_show_layout(cr, ext);
    g_object_unref(ext);

    PangoLayout* name = textLayout(cr, std::string(format.name), "Sans", 9.5, false);
    pango_layout_get_pixel_size(name, &tw, &th);
    cairo_move_to(cr, x + (w - tw) / 2, extBottom + S::kNameGap);
    cairo_set_source_rgba(cr, 1, 1, 1, 0.55);
    pango_cairo_show_layout(cr, name);
    g_object_unref(name);

    PangoLayout* number = textLayout(cr, std::to_string(format.number), "Sans", 8, false);
    pango_layout_get_pixel_size(number, &tw, &th);
    // The number is right-aligned at kNumberRight from the card's edge.
    cairo_move_to(cr, x + w - S::kNumberRight - tw, y + S::kNumberTop);
    cairo_set_source_rgba(cr, 1, 1, 1, 0.35);
    pango_cairo_show_layout(cr, number);
    g_object_unref(number);
    cairo_restore(cr);
  }

  static gboolean onMotion(GtkWidget* widget, GdkEventMotion* event, gpointer data) {
    auto* self = static_cast<GtkExportPicker*>(data);
    int card = exportPickerCardAt(event->x, event->y);
    // The panel is redrawn only when the hovered card changes.
    if (card != self->hovered_) {
      self->hovered_ = card;
      gtk_widget_queue_draw(widget);
    }
    return TRUE;
  }

  static gboolean onLeave(GtkWidget* widget, GdkEventCrossing*, gpointer data) {
    auto* self = static_cast<GtkExportPicker*>(data);
    if (self->hovered_ != -1) {
      self->hovered_ = -1;
      gtk_widget_queue_draw(widget);
    }
    return TRUE;
  }

  static gboolean onButton(GtkWidget*, GdkEventButton* event, gpointer data) {
    auto* self = static_cast<GtkExportPicker*>(data);
    // Double-click and triple-click events are ignored, and so are presses made while an animation
    // is already running.
    if (event->type != GDK_BUTTON_PRESS || self->pressed_ >= 0) return TRUE;
    int card = exportPickerCardAt(event->x, event->y);
    if (card < 0) return TRUE;
    // The card shrinks to 0.93 and back, then picks.
    self->pressed_ = card;
    self->pressStart_ = g_get_monotonic_time();
    // A 16 ms timer gives about 60 frames per second.
    self->animation_ = g_timeout_add(16, &GtkExportPicker::animate, self);
    return TRUE;
  }

  static gboolean animate(gpointer data) {
    auto* self = static_cast<GtkExportPicker*>(data);
    // t counts in units of kPressMs: from 0 to 1 the card shrinks, from 1 to 2 it grows back, and
    // at 2 the pick is made. With kPressedScale 0.93 and t = 0.5, the scale is 1 − 0.07·0.5 =
    // 0.965.
    double t = (g_get_monotonic_time() - self->pressStart_) / 1000.0 / S::kPressMs;
    if (t >= 2) {
      // animation_ is cleared first so that close does not remove the source that is running now;
      // returning G_SOURCE_REMOVE ends that source.
      self->animation_ = 0;
      self->finish(self->pressed_);
      return G_SOURCE_REMOVE;
    }
    double f = t <= 1 ? t : 2 - t;
    self->pressScale_ = 1 - (1 - S::kPressedScale) * f;
    if (self->window_) gtk_widget_queue_draw(self->window_);
    return G_SOURCE_CONTINUE;
  }

  GtkWidget* window_ = nullptr;
  int x_ = 0, y_ = 0, scale_ = 1;
  int hovered_ = -1, pressed_ = -1;
  double pressScale_ = 1;
  gint64 pressStart_ = 0;
  guint animation_ = 0;
  std::vector<GrabbedKey> keys_;
  int xiOpcode_ = -1;
  bool rawSelected_ = false, filtering_ = false;
  std::function<void(std::string_view)> onPick_;
  std::function<void()> onCancel_;
};

}  // namespace

// Each call returns a separate picker with its own window and grabs.
std::shared_ptr<exports::FormatPicker> makeGtkExportPicker() { return std::make_shared<GtkExportPicker>(); }

}  // namespace corvane::shell
