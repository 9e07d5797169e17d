#pragma once
// Shared between the files that implement TrayWindow; not for other callers.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "shell/tray_window.h"

namespace corvane::shell {

struct TrayWindow::Impl {
  TrayWindow* owner = nullptr;
  GtkWidget* window = nullptr;
  GtkWidget* frameBox = nullptr;  // event box: the resize edges around the view
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  std::shared_ptr<bridge::Bridge> bridge;
  std::shared_ptr<media::WebSchemeHandler> scheme;
  TrayWindowActions actions;
  Rect frame;
  Rect requested;     // last frame we asked for; configure events matching it are ours
  bool leftDown = false;
  double pressRootX = 0, pressRootY = 0;
  guint32 pressTime = 0;
  std::chrono::steady_clock::time_point pressAt{};
  guint animation = 0;
  std::function<void()> animationDone;
  Rect animFrom, animTo;
  std::chrono::steady_clock::time_point animStart;
  double animSeconds = 0;
  int lastMonitor = -1;
  bool loadedOnce = false;
  bool pageRequested = false;
  // The page's first "list_notes": its call id until answered, then -1. The
  // answer is logged once (launch figures, end-to-end checks).
  int64_t firstListCall = 0;
  // Show and hide timings for the application log (figures, not behaviour).
  std::optional<std::chrono::steady_clock::time_point> showStarted, hideStarted;

  void applyFrame(const Rect& r) {
    requested = r;
    frame = r;
    gtk_window_move(GTK_WINDOW(window), static_cast<int>(std::lround(r.x)), static_cast<int>(std::lround(r.y)));
    gtk_window_resize(GTK_WINDOW(window), std::max(1, static_cast<int>(std::lround(r.width))),
                      std::max(1, static_cast<int>(std::lround(r.height))));
  }
};

namespace tray_window_detail {

// The page's flush: the function settles once the pending save has landed.
// It is asked before every hide (not waited for) and before quitting (waited
// for, bounded).
inline constexpr const char* kFlushCall = "if (!window.__cvFlush) return 'no page'; return await window.__cvFlush();";
inline constexpr const char* kFlushScript = "window.__cvFlush && window.__cvFlush();";

// The web view of the tray (tray_window_web.cpp): the app scheme registered
// once, the bridge's scripts and message handler, the navigation, menu and
// dialog rules. `screen` tells whether a compositor blends the window.
GtkWidget* createWebView(TrayWindow::Impl* impl, GdkScreen* screen, const std::string& webRoot,
                         media::NotesFolders notesFolders);

}  // namespace tray_window_detail

}  // namespace corvane::shell
