/*
 * Draws the shortlist picker as a popup and keeps it in step with the picker. The controller calls
 * update after each change. update rebuilds the window only when the listed items change, and
 * otherwise moves the highlight and refreshes the labels. Clicks are not acted on inside GTK's
 * handlers: they post work to the main queue. That work carries a weak pointer and the generation
 * at the time of the click, so a panel taken down or rebuilt in between ignores it. takeDown
 * releases the pointer grab, destroys the window, clears the row state and bumps the generation.
 */
#include "shell/shortlist_picker_gtk.h"

#include <gtk/gtk.h>

#include <charconv>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/queue.h"
#include "records/app_log.h"
#include "shell/panel_place.h"
#include "shell/status_panel.h"

namespace corvane::shell {
namespace {

// The picker's blue (91, 108, 255); the highlighted row shows it at 0.85.
constexpr double kBlueR = 91 / 255.0, kBlueG = 108 / 255.0, kBlueB = 1.0, kHighlightAlpha = 0.85;
// Rows are 280 - 2*6 = 268 px wide. With four items the window is 4*30 + 2*6 = 132 px high.
constexpr int kWidth = 280;
constexpr int kRowHeight = 30;
constexpr int kPad = 6;
constexpr double kCorner = 10, kRowCorner = 6;
constexpr double kFontPoints = 13;
constexpr const char* kFullWidthPlus = "＋";

// SOURCE first writes fully transparent pixels over the whole window, so the corners outside the
// rounded shape stay clear on an RGBA visual. OVER is restored before the children draw on top,
// which returning FALSE lets them do.
gboolean drawBackground(GtkWidget* widget, cairo_t* cr, gpointer) {
  double w = gtk_widget_get_allocated_width(widget), h = gtk_widget_get_allocated_height(widget);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_rgba(cr, 0, 0, 0, 0);
  cairo_paint(cr);
  roundedRect(cr, 0, 0, w, h, kCorner);
  double g = HudStyle::kBackgroundWhite;
  cairo_set_source_rgba(cr, g, g, g, HudStyle::kBackgroundAlpha);
  cairo_fill(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
  return FALSE;
}

// Only the row that update marked with "corvane-selected" paints a highlight. Every other row
// draws nothing under its label.
gboolean drawRow(GtkWidget* row, cairo_t* cr, gpointer) {
  if (!g_object_get_data(G_OBJECT(row), "corvane-selected")) return FALSE;
  roundedRect(cr, 0, 0, gtk_widget_get_allocated_width(row), gtk_widget_get_allocated_height(row), kRowCorner);
  cairo_set_source_rgba(cr, kBlueR, kBlueG, kBlueB, kHighlightAlpha);
  cairo_fill(cr);
  return FALSE;  // the label draws on top
}

// Escaping keeps a name containing `<` or `&` from breaking the Pango markup. font_size is in
// Pango units: 13 * PANGO_SCALE (1024) = 13312.
std::string rowMarkup(const std::string& text, bool dim) {
  char* escaped = g_markup_escape_text(text.c_str(), -1);
  std::string markup = "<span foreground=\"#ffffff\"" + std::string(dim ? " fgalpha=\"62%\"" : "") +
                       " font_size=\"" + std::to_string(static_cast<int>(kFontPoints * PANGO_SCALE)) + "\">" +
                       escaped + "</span>";
  g_free(escaped);
  return markup;
}

// This must be owned by a shared_ptr, because the click handlers take shared_from_this to post
// weak references. makeGtkShortlistPanel makes it that way.
class Panel : public std::enable_shared_from_this<Panel> {
 public:
  explicit Panel(std::function<void()> dismiss) : dismiss_(std::move(dismiss)) {}
  ~Panel() { takeDown(); }

  // A closed picker takes the panel down, and a later open builds it afresh.
  void update(capture::ShortlistPicker& picker) {
    if (!picker.isOpen()) {
      takeDown();
      return;
    }
    // Comparing against shown_ rebuilds only when the item list changed. picker_ is set after
    // build, because build's takeDown clears it.
    if (!window_ || shown_ != picker.items()) build(picker);
    picker_ = &picker;
    for (size_t i = 0; i < rows_.size(); ++i) {
      bool selected = i == picker.selected();
      g_object_set_data(G_OBJECT(rows_[i]), "corvane-selected", selected ? GINT_TO_POINTER(1) : nullptr);
      const auto& item = picker.items()[i];
      // The create row is dimmed until a draft name has been typed.
      bool dim = item.createsNew && picker.draftName().empty();
      std::string markup = rowMarkup(picker.rowLabel(i), dim);
      // labelText_ caches the last markup set, so an unchanged label is not set again on every
      // update. It keeps the markup with the full-width plus, so the plain "+" swap below is not
      // redone on later updates.
      if (markup != labelText_[i]) {
        gtk_label_set_markup(GTK_LABEL(labels_[i]), markup.c_str());
        labelText_[i] = markup;
        // The create row's full-width plus is missing from many desktops'
        // fonts (no CJK font installed): show a plain "+" rather than a box.
        if (item.createsNew &&
            pango_layout_get_unknown_glyphs_count(gtk_label_get_layout(GTK_LABEL(labels_[i]))) > 0) {
          std::string label = picker.rowLabel(i);
          // rfind(..., 0) == 0 is a prefix test, so only a leading full-width plus is replaced.
          if (label.rfind(kFullWidthPlus, 0) == 0) label.replace(0, std::strlen(kFullWidthPlus), "+");
          gtk_label_set_markup(GTK_LABEL(labels_[i]), rowMarkup(label, dim).c_str());
        }
      }
      // This repaints the row so a change of highlight shows even when the label text is the same.
      gtk_widget_queue_draw(rows_[i]);
    }
  }

 private:
  // The grab is released before the window is destroyed. Bumping generation_ makes any click
  // already posted to the main queue do nothing.
  void takeDown() {
    if (pointerGrabbed_) {
      if (GdkDisplay* display = gdk_display_get_default())
        if (GdkSeat* seat = gdk_display_get_default_seat(display)) gdk_seat_ungrab(seat);
      pointerGrabbed_ = false;
    }
    if (window_) gtk_widget_destroy(window_);
    window_ = nullptr;
    rows_.clear();
    labels_.clear();
    labelText_.clear();
    shown_.clear();
    picker_ = nullptr;
    ++generation_;
  }

  void build(capture::ShortlistPicker& picker) {
    takeDown();
    GdkDisplay* display = gdk_display_get_default();
    // With no display, window_ stays null and rows_ stays empty. update's loop then does nothing,
    // and the next update tries to build again.
    if (!display) return;
    GtkWidget* window = newPanelWindow("corvane-picker", GDK_WINDOW_TYPE_HINT_POPUP_MENU, true);
    g_signal_connect(window, "draw", G_CALLBACK(drawBackground), nullptr);
    // Clicks outside the panel come here while it holds the pointer.
    gtk_widget_add_events(window, GDK_BUTTON_PRESS_MASK);
    // `this` is passed raw. The window is destroyed in takeDown, and the destructor calls
    // takeDown, so no handler outlives the Panel.
    g_signal_connect(window, "button-press-event", G_CALLBACK(&Panel::clickedAround), this);

    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_container_set_border_width(GTK_CONTAINER(box), kPad);
    gtk_container_add(GTK_CONTAINER(window), box);
    const auto& items = picker.items();
    for (size_t i = 0; i < items.size(); ++i) {
      GtkWidget* row = gtk_event_box_new();
      gtk_event_box_set_visible_window(GTK_EVENT_BOX(row), FALSE);
      // The row's identifier is its index; a click reads it back.
      gtk_widget_set_name(row, std::to_string(i).c_str());
      gtk_widget_set_size_request(row, kWidth - 2 * kPad, kRowHeight);
      gtk_widget_add_events(row, GDK_BUTTON_PRESS_MASK);
      g_signal_connect(row, "draw", G_CALLBACK(drawRow), nullptr);
      g_signal_connect(row, "button-press-event", G_CALLBACK(&Panel::clicked), this);
      GtkWidget* label = gtk_label_new(nullptr);
      gtk_label_set_xalign(GTK_LABEL(label), 0);
      gtk_label_set_ellipsize(GTK_LABEL(label), PANGO_ELLIPSIZE_END);
      gtk_widget_set_margin_start(label, 10);
      gtk_widget_set_margin_end(label, 10);
      gtk_container_add(GTK_CONTAINER(row), label);
      gtk_box_pack_start(GTK_BOX(box), row, FALSE, FALSE, 0);
      rows_.push_back(row);
      labels_.push_back(label);
      labelText_.emplace_back();
    }
    // The height is the row count times 30 plus top and bottom padding. For 5 items that is 5*30 +
    // 12 = 162.
    Size size{double(kWidth), double(items.size() * kRowHeight + 2 * kPad)};
    gtk_window_resize(GTK_WINDOW(window), kWidth, static_cast<int>(size.height));

    // Beside and below the pointer, inside the screen under it; centred
    // where the pointer's place is not known.
    const PanelScreen place = panelScreen(display);
    // hudFrame places the panel beside and below the pointer inside the screen. Without a known
    // pointer, the panel is centred in the screen rectangle.
    Rect frame = place.pointerKnown ? hudFrame(place.screen, place.px, place.py, size, false)
                                    : centredIn(size, place.screen);
    gtk_window_move(GTK_WINDOW(window), static_cast<int>(frame.x), static_cast<int>(frame.y));
    window_ = window;
    shown_ = items;
    // How long the panel takes to reach the screen, and what it lists (titles:
    // debug only, never uploaded).
    builtAt_ = g_get_monotonic_time();
    // This is connected before showing so the grab is taken once the GdkWindow is on screen, which
    // a seat grab needs.
    g_signal_connect(window, "map-event", G_CALLBACK(&Panel::mapped), this);
    gtk_widget_show_all(window);
  }

  // owner_events is TRUE, so presses over the panel still go to its rows, and presses elsewhere
  // are reported to this window. If the grab fails, pointerGrabbed_ stays false and clicks outside
  // are not seen.
  static gboolean mapped(GtkWidget* window, GdkEvent*, gpointer data) {
    auto* self = static_cast<Panel*>(data);
    // Like a menu: a click anywhere else dismisses the picker (the keyboard
    // is grabbed meanwhile, so an application clicked into could not be
    // typed in). Clicks on the panel still reach its rows.
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(window));
    GdkWindow* gdkWindow = gtk_widget_get_window(window);
    if (seat && gdkWindow)
      self->pointerGrabbed_ = gdk_seat_grab(seat, gdkWindow, GDK_SEAT_CAPABILITY_ALL_POINTING, TRUE, nullptr, nullptr,
                                            nullptr, nullptr) == GDK_GRAB_SUCCESS;
    std::string rows;
    // For items A, B and C the log reads "A | B | C". Time is measured from build in milliseconds.
    for (const auto& item : self->shown_) rows += (rows.empty() ? "" : " | ") + item.name;
    records::appLog(records::LogLevel::Debug, "capture",
                    "picker on screen in " + std::to_string((g_get_monotonic_time() - self->builtAt_) / 1000.0) +
                        " ms: " + rows);
    return FALSE;
  }

  // Double and triple presses are swallowed. Under the grab, a press outside arrives relative to
  // this window with coordinates below 0 or past its size, and that is what the inside test
  // rejects.
  static gboolean clickedAround(GtkWidget* window, GdkEventButton* event, gpointer data) {
    auto* self = static_cast<Panel*>(data);
    if (event->type != GDK_BUTTON_PRESS) return TRUE;
    const bool inside = event->window == gtk_widget_get_window(window) && event->x >= 0 && event->y >= 0 &&
                        event->x < gtk_widget_get_allocated_width(window) &&
                        event->y < gtk_widget_get_allocated_height(window);
    if (inside) return TRUE;
    std::weak_ptr<Panel> weak = self->shared_from_this();
    uint64_t generation = self->generation_;
    // dismiss_ runs later on the main queue. It is skipped if the Panel is gone or has been taken
    // down or rebuilt since the click, because its generation then differs.
    mainQueue().post([weak, generation] {
      auto panel = weak.lock();
      if (!panel || panel->generation_ != generation || !panel->dismiss_) return;
      panel->dismiss_();
    });
    return TRUE;
  }

  static gboolean clicked(GtkWidget* row, GdkEventButton* event, gpointer data) {
    auto* self = static_cast<Panel*>(data);
    // Only a single press of button 1 picks a row. Other buttons and repeated presses are consumed
    // and ignored.
    if (event->type != GDK_BUTTON_PRESS || event->button != 1) return TRUE;
    const char* name = gtk_widget_get_name(row);
    size_t index = 0;
    auto [end, ec] = std::from_chars(name, name + std::strlen(name), index);
    if (ec != std::errc() || *end != '\0') return TRUE;
    // Acted on after the signal: a pick closes the picker, which destroys
    // the window this handler runs in.
    std::weak_ptr<Panel> weak = self->shared_from_this();
    uint64_t generation = self->generation_;
    mainQueue().post([weak, generation, index] {
      auto panel = weak.lock();
      // picker_ is null after takeDown, so a click that lands as the picker closes does nothing.
      if (!panel || panel->generation_ != generation || !panel->picker_) return;
      panel->picker_->rowClicked(index);
    });
    return TRUE;
  }

  // These are set by build and cleared together by takeDown. rows_, labels_ and labelText_ share
  // indices with shown_.
  GtkWidget* window_ = nullptr;
  std::vector<GtkWidget*> rows_;
  std::vector<GtkWidget*> labels_;
  std::vector<std::string> labelText_;
  std::vector<capture::ShortlistDestination> shown_;
  capture::ShortlistPicker* picker_ = nullptr;
  // This counts takeDowns. A posted click acts only if the count still matches the value captured
  // when the click happened.
  uint64_t generation_ = 0;
  gint64 builtAt_ = 0;
  bool pointerGrabbed_ = false;
  std::function<void()> dismiss_;
};

}  // namespace

// The returned view shares ownership of the Panel, so the panel lives as long as whoever holds the
// view.
std::function<void(capture::ShortlistPicker&)> makeGtkShortlistPanel(std::function<void()> dismiss) {
  auto panel = std::make_shared<Panel>(std::move(dismiss));
  return [panel](capture::ShortlistPicker& picker) { panel->update(picker); };
}

}  // namespace corvane::shell
