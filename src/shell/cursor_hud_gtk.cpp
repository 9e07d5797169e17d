/*
 * Shows a short text panel near the pointer, or under the top of the screen, that rises while
 * fading in, holds, then fades out. show logs the text and posts the work to the main queue
 * through a weak pointer, so a HUD destroyed before the task runs shows nothing. present removes
 * any panel still up, builds a click-through window sized to the label plus padding, and starts a
 * frame timer. tick steps the Panel through In, Hold and Out, timing each phase from its own
 * start, and takes the panel down when Out ends.
 */
#include "shell/cursor_hud_gtk.h"

#include <gtk/gtk.h>

#include <cmath>

#include "core/queue.h"
#include "records/app_log.h"
#include "shell/panel_place.h"
#include "shell/status_panel.h"

namespace corvane::shell {
namespace {

// Each tick reads the clock, so a late tick jumps the animation ahead rather than stretching it.
constexpr int kFrameMs = 16;

struct Panel {
  GtkWidget* window = nullptr;
  Rect frame;
  guint timer = 0;
  gint64 phaseStart = 0;  // monotonic µs
  enum class Phase { In, Hold, Out } phase = Phase::In;
};

gboolean drawBackground(GtkWidget* widget, cairo_t* cr, gpointer) {
  double w = gtk_widget_get_allocated_width(widget), h = gtk_widget_get_allocated_height(widget);
  double r = HudStyle::kCornerRadius;
  // SOURCE replaces the pixels, so clearing to transparent leaves the area outside the rounded
  // corners see-through before the shape is filled.
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_rgba(cr, 0, 0, 0, 0);
  cairo_paint(cr);
  roundedRect(cr, 0, 0, w, h, r);
  double g = HudStyle::kBackgroundWhite;
  cairo_set_source_rgba(cr, g, g, g, HudStyle::kBackgroundAlpha);
  cairo_fill(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
  return FALSE;  // the label draws on top
}

class GtkCursorHUD final : public platform::CursorHUD, public std::enable_shared_from_this<GtkCursorHUD> {
 public:
  void show(const std::string& text, bool success, bool atTop) override {
    // Info only: a note title must not reach the uploaded warnings.
    records::appLog(records::LogLevel::Info, "hud", std::string(success ? "success: " : "failure: ") + text);
    std::weak_ptr<GtkCursorHUD> weak = shared_from_this();
    mainQueue().post([weak, text, success, atTop] {
      if (auto self = weak.lock()) self->present(text, success, atTop);
    });
  }

  ~GtkCursorHUD() override { takeDown(); }

 private:
  // Removing the timer before destroying the window keeps tick from running on a destroyed widget;
  // the destructor relies on this too, since tick holds a raw `this`.
  void takeDown() {
    if (panel_.timer) g_source_remove(panel_.timer);
    if (panel_.window) gtk_widget_destroy(panel_.window);
    panel_ = Panel{};
  }

  void present(const std::string& text, bool success, bool atTop) {
    // A new message replaces the one showing at once, cutting its animation short.
    takeDown();
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return;

    GtkWidget* window = newPanelWindow("corvane-hud", GDK_WINDOW_TYPE_HINT_NOTIFICATION, true);
    g_signal_connect(window, "draw", G_CALLBACK(drawBackground), nullptr);

    GtkWidget* label = gtk_label_new(nullptr);
    Rgb c = hudTextColour(success);
    // Escaped so markup characters in the text show as written; a colour channel of 0.5 becomes
    // lround(127.5) = 128, written as "80".
    char* escaped = g_markup_escape_text(text.c_str(), -1);
    char* markup = g_strdup_printf("<span font_weight=\"bold\" font_size=\"%d\" foreground=\"#%02x%02x%02x\">%s</span>",
                                   static_cast<int>(HudStyle::kFontPoints * PANGO_SCALE),
                                   static_cast<int>(std::lround(c.r * 255)), static_cast<int>(std::lround(c.g * 255)),
                                   static_cast<int>(std::lround(c.b * 255)), escaped);
    gtk_label_set_markup(GTK_LABEL(label), markup);
    g_free(markup);
    g_free(escaped);
    GtkRequisition natural;
    gtk_widget_get_preferred_size(label, nullptr, &natural);
    // The window is the label's natural size plus fixed padding, e.g. a 120×20 label with padding
    // 24×12 gives 144×32.
    Size size{natural.width + HudStyle::kPadWidth, natural.height + HudStyle::kPadHeight};
    GtkWidget* fixed = gtk_fixed_new();
    gtk_fixed_put(GTK_FIXED(fixed), label, static_cast<int>(HudStyle::kLabelX), static_cast<int>(HudStyle::kLabelY));
    gtk_container_add(GTK_CONTAINER(window), fixed);
    gtk_window_resize(GTK_WINDOW(window), static_cast<int>(size.width), static_cast<int>(size.height));

    const PanelScreen place = panelScreen(display);
    // Without the pointer's place the panel shows centred under the top.
    panel_.frame = hudFrame(place.screen, place.px, place.py, size, atTop || !place.pointerKnown);
    panel_.window = window;
    gtk_widget_set_opacity(window, 0);
    // Starts invisible and kRise above its final place; the In phase slides it down to the frame.
    gtk_window_move(GTK_WINDOW(window), static_cast<int>(panel_.frame.x),
                    static_cast<int>(panel_.frame.y - HudStyle::kRise));
    gtk_widget_show_all(window);
    // Clicks go through to whatever is below.
    if (GdkWindow* gdkWindow = gtk_widget_get_window(window)) {
      cairo_region_t* none = cairo_region_create();
      gdk_window_input_shape_combine_region(gdkWindow, none, 0, 0);
      cairo_region_destroy(none);
    }
    panel_.phase = Panel::Phase::In;
    panel_.phaseStart = g_get_monotonic_time();
    panel_.timer = g_timeout_add(kFrameMs, &GtkCursorHUD::tick, this);
  }

  static gboolean tick(gpointer data) {
    auto* self = static_cast<GtkCursorHUD*>(data);
    Panel& p = self->panel_;
    // Microseconds to milliseconds, measured from the start of the current phase.
    double elapsed = (g_get_monotonic_time() - p.phaseStart) / 1000.0;
    auto ms = [](auto d) { return static_cast<double>(std::chrono::milliseconds(d).count()); };
    switch (p.phase) {
      case Panel::Phase::In: {
        // With a 200 ms fade-in, 50 ms in gives t = 0.25: opacity 0.25 and the panel three
        // quarters of kRise above its place.
        double t = std::min(1.0, elapsed / ms(HudStyle::kFadeIn));
        gtk_widget_set_opacity(p.window, t);
        gtk_window_move(GTK_WINDOW(p.window), static_cast<int>(p.frame.x),
                        static_cast<int>(std::lround(p.frame.y - HudStyle::kRise * (1 - t))));
        if (t >= 1) {
          p.phase = Panel::Phase::Hold;
          // Restarting the clock makes Hold time from the end of the fade-in, not from present.
          p.phaseStart = g_get_monotonic_time();
        }
        return G_SOURCE_CONTINUE;
      }
      case Panel::Phase::Hold:
        if (elapsed >= ms(HudStyle::kHold)) {
          p.phase = Panel::Phase::Out;
          p.phaseStart = g_get_monotonic_time();
        }
        return G_SOURCE_CONTINUE;
      case Panel::Phase::Out: {
        double t = std::min(1.0, elapsed / ms(HudStyle::kFadeOut));
        gtk_widget_set_opacity(p.window, 1 - t);
        if (t < 1) return G_SOURCE_CONTINUE;
        // Cleared first because returning G_SOURCE_REMOVE ends this source; takeDown then only
        // destroys the window.
        p.timer = 0;  // this source ends here
        self->takeDown();
        return G_SOURCE_REMOVE;
      }
    }
    return G_SOURCE_REMOVE;
  }

  Panel panel_;  // main thread only
};

}  // namespace

// Made shared because show calls shared_from_this.
std::shared_ptr<platform::CursorHUD> makeGtkCursorHUD() { return std::make_shared<GtkCursorHUD>(); }

}  // namespace corvane::shell
