// The tray's web view: the app scheme that serves the page, the bridge's
// scripts and message handler, the rules for navigation, the context menu and
// script dialogs, and the page's flush before a hide or a quit.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstring>
#include <utility>

#include "bridge/bootstrap_script.h"
#include "core/json.h"
#include "core/text.h"
#include "records/app_log.h"
#include "shell/tray_window.h"
#include "shell/tray_window_internal.h"

namespace corvane::shell {

using namespace tray_window_detail;

namespace {

using records::appLog;
using records::LogLevel;
using Impl = TrayWindow::Impl;

// Escape hides the window unless the page took the key: the page's own
// window listeners come after this one, so it looks once they have run.
constexpr const char* kEscapeScript =
    "window.addEventListener('keydown', function (e) {"
    "  if (e.key === 'Escape') setTimeout(function () {"
    "    if (!e.defaultPrevented && window.__TAURI__) window.__TAURI__.core.invoke('hide_window');"
    "  }, 0);"
    "});";

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Holds only the parts that the navigation rule and the message origin look at. All fields stay
// empty or false when the address does not parse, so an unparsable address never matches "app" and
// "local".
struct UrlBits {
  std::string scheme, host;
  bool hasUserOrPort = false;
};

UrlBits urlBits(const std::string& uri) {
  UrlBits b;
  GUri* u = g_uri_parse(uri.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (!u) return b;
  if (g_uri_get_scheme(u)) b.scheme = lower(g_uri_get_scheme(u));
  if (g_uri_get_host(u)) b.host = lower(g_uri_get_host(u));
  b.hasUserOrPort = g_uri_get_userinfo(u) != nullptr || g_uri_get_port(u) != -1;
  g_uri_unref(u);
  return b;
}

// The message and the address pass through escapeHtmlText, so error text that contains markup is
// shown as text instead of being parsed into the page.
std::string errorPage(const std::string& uri, const std::string& message) {
  return "<!doctype html><html><head><meta charset='utf-8'><title>Corvane</title><style>"
         "body{font:15px system-ui,sans-serif;background:#1e1b2e;color:#eee;display:flex;align-items:center;"
         "justify-content:center;height:100vh;margin:0}main{max-width:32em}h1{font-size:20px;color:#b9a7ff}"
         "code{color:#ccc}</style></head><body><main><h1>Corvane could not load its page</h1><p>" +
         escapeHtmlText(message) + "</p><p><code>" + escapeHtmlText(uri) +
         "</code></p><p>Reinstall the program or run <code>scripts/run.sh</code> to rebuild it.</p></main></body></html>";
}

// One app:// request handed to the portable handler.
class GtkSchemeTask final : public media::SchemeTask {
 public:
  // Takes its own reference on the request so the task can answer after onScheme has returned. The
  // destructor releases it.
  explicit GtkSchemeTask(WebKitURISchemeRequest* req) : req_(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(req))) {}
  // A task dropped without respond or fail still finishes the request, with a "request dropped"
  // error, so WebKit is not left waiting on it.
  ~GtkSchemeTask() override {
    if (!done_) {
      GError* e = g_error_new_literal(g_quark_from_static_string("Corvane"), 1, "request dropped");
      webkit_uri_scheme_request_finish_error(req_, e);
      g_error_free(e);
    }
    g_object_unref(req_);
  }
  std::optional<std::string> url() const override {
    const char* u = webkit_uri_scheme_request_get_uri(req_);
    if (!u) return std::nullopt;
    return std::string(u);
  }
  // done_ makes the first of respond or fail the only answer. The body is copied into GBytes and
  // streamed with its exact length. A Content-Type header, matched in any case, also sets the
  // response's content type, and every header, that one included, goes into the header set too.
  void respond(media::SchemeResponse r) override {
    if (done_) return;
    done_ = true;
    GBytes* bytes = g_bytes_new(r.body.data(), r.body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(r.body.size()));
    webkit_uri_scheme_response_set_status(resp, static_cast<guint>(r.status), nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [k, v] : r.headers) {
      if (lower(k) == "content-type") webkit_uri_scheme_response_set_content_type(resp, v.c_str());
      soup_message_headers_append(headers, k.c_str(), v.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(resp, headers);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(req_, resp);
    // These references are dropped only after finish_with_response, which holds what it still
    // needs.
    g_object_unref(resp);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }
  // The domain string becomes a quark. When there is no description, the error reads "request
  // failed".
  void fail(media::SchemeFailure f) override {
    if (done_) return;
    done_ = true;
    GError* e = g_error_new_literal(g_quark_from_string(f.domain.c_str()), f.code,
                                    f.description.value_or("request failed").c_str());
    webkit_uri_scheme_request_finish_error(req_, e);
    g_error_free(e);
  }

 private:
  WebKitURISchemeRequest* req_;
  bool done_ = false;
};

// Turns the posted JS value into compact JSON text and hands it to the bridge along with an origin
// built from the view's current address. A value that cannot be serialised is dropped.
void onScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  char* json = jsc_value_to_json(value, 0);
  if (!json) return;
  // WebKitGTK does not say which frame posted. Frames can only hold
  // app://local documents (the navigation policy cancels everything else), so
  // the message is taken as the main frame's, with the page's own address.
  bridge::FrameOrigin origin;
  origin.isMainFrame = true;
  if (const char* uri = webkit_web_view_get_uri(impl->view)) {
    UrlBits b = urlBits(uri);
    origin.protocol = b.scheme;
    // An address with userinfo or a port gets an empty host, so it cannot pass as the app host.
    origin.host = b.hasUserOrPort ? std::string() : b.host;
  }
  // firstListCall of 0 means no list_notes has been seen yet. The cheap strstr comes first so that
  // only likely messages get a full parse, and that parse runs without exceptions, so malformed
  // text is skipped. The stored callId is what evaluateScript uses to spot the matching reply.
  if (impl->firstListCall == 0 && std::strstr(json, "\"list_notes\"")) {
    auto body = Json::parse(json, nullptr, false);
    if (body.is_object() && body.value("cmd", "") == "list_notes" && body.contains("callId") &&
        body["callId"].is_number_integer()) {
      impl->firstListCall = body["callId"].get<int64_t>();
      appLog(LogLevel::Debug, "window", "first list_notes asked");
    }
  }
  impl->bridge->receive(json, origin);
  g_free(json);
}

// The tray is not a browser: the web view's own menu keeps only its editing
// and copying items. "Reload" there would throw away unsaved typing, and
// "Back"/"Open link" lead nowhere useful; with nothing left, no menu at all.
bool keepsContextItem(WebKitContextMenuAction action) {
  // "Inspect Element" survives only when CORVANE_DEVTOOLS is set, which is the same switch that
  // enables developer extras in createWebView.
  switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION:  // separators
    case WEBKIT_CONTEXT_MENU_ACTION_COPY:
    case WEBKIT_CONTEXT_MENU_ACTION_CUT:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
    case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
    case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
    case WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD:
    case WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_TO_CLIPBOARD:
    case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
    case WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND:
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING:
    case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING:
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_GRAMMAR:
    case WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS:
    case WEBKIT_CONTEXT_MENU_ACTION_UNICODE:
    case WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI:
    case WEBKIT_CONTEXT_MENU_ACTION_FONT_MENU:
    case WEBKIT_CONTEXT_MENU_ACTION_BOLD:
    case WEBKIT_CONTEXT_MENU_ACTION_ITALIC:
    case WEBKIT_CONTEXT_MENU_ACTION_UNDERLINE:
      return true;
    case WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT:
      return g_getenv("CORVANE_DEVTOOLS") != nullptr;
    default:
      return false;
  }
}

// Items to drop are collected before any is removed, so the GList being walked is not changed
// mid-walk. In the second pass previousWasSeparator starts true, which drops a leading separator.
// For example, [sep, Copy, sep, sep, Paste, sep] becomes [Copy, sep, Paste]. Returning FALSE lets
// WebKit show what is left.
gboolean onContextMenu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer) {
  std::vector<WebKitContextMenuItem*> drop;
  for (GList* l = webkit_context_menu_get_items(menu); l; l = l->next) {
    auto* item = static_cast<WebKitContextMenuItem*>(l->data);
    if (!keepsContextItem(webkit_context_menu_item_get_stock_action(item))) drop.push_back(item);
  }
  for (auto* item : drop) webkit_context_menu_remove(menu, item);
  // Separators left at the ends or side by side go too.
  bool previousWasSeparator = true;
  drop.clear();
  for (GList* l = webkit_context_menu_get_items(menu); l; l = l->next) {
    auto* item = static_cast<WebKitContextMenuItem*>(l->data);
    const bool separator = webkit_context_menu_item_is_separator(item);
    if (separator && (previousWasSeparator || !l->next)) drop.push_back(item);
    previousWasSeparator = separator;
  }
  for (auto* item : drop) webkit_context_menu_remove(menu, item);
  return webkit_context_menu_get_n_items(menu) == 0;  // TRUE: no menu
}

gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* req = webkit_navigation_action_get_request(action);
  // A missing request becomes an empty string with empty bits, so it ends in the final ignore.
  const char* uri = req ? webkit_uri_request_get_uri(req) : nullptr;
  std::string u = uri ? uri : "";
  UrlBits b = urlBits(u);
  if (b.scheme == "http" || b.scheme == "https") {
    openInBrowser(u);
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && b.scheme == "app" && b.host == "local" &&
      !b.hasUserOrPort) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // about:blank and data: are what our own error page and sub-frames use.
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// Only alert and confirm are drawn here, as a modal GTK dialog on the tray window. gtk_dialog_run
// waits in a nested main loop until the user answers. Any other dialog type returns FALSE, which
// leaves it to WebKit. A confirm counts as accepted only on OK, so closing the dialog declines it.
// OK is the default response, so Enter accepts.
gboolean onScriptDialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  auto type = webkit_script_dialog_get_dialog_type(dialog);
  if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM) return FALSE;
  bool confirm = type == WEBKIT_SCRIPT_DIALOG_CONFIRM;
  GtkWidget* d = gtk_message_dialog_new(GTK_WINDOW(impl->window), GTK_DIALOG_MODAL, GTK_MESSAGE_OTHER, GTK_BUTTONS_NONE,
                                        "%s", "Corvane");
  gtk_window_set_title(GTK_WINDOW(d), "Corvane");
  // The page's message is passed as the argument of "%s", so percent signs in it are not read as
  // format directives.
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(d), "%s", webkit_script_dialog_get_message(dialog));
  if (confirm) gtk_dialog_add_button(GTK_DIALOG(d), "Cancel", GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(d), "OK", GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(GTK_DIALOG(d), GTK_RESPONSE_OK);
  int response = gtk_dialog_run(GTK_DIALOG(d));
  gtk_widget_destroy(d);
  if (confirm) webkit_script_dialog_confirm_set_confirmed(dialog, response == GTK_RESPONSE_OK);
  (void)view;
  return TRUE;
}

// A cancelled load and a load stopped by the policy handler are expected, so they return FALSE
// without logging. Any other failure is logged and replaced by the error page, loaded under the
// failing address. Returning TRUE keeps WebKit's own error page from showing.
gboolean onLoadFailed(WebKitWebView* view, WebKitLoadEvent, gchar* uri, GError* error, gpointer) {
  if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
      g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE))
    return FALSE;
  std::string message = error ? error->message : "unknown error";
  appLog(LogLevel::Error, "window", "page failed to load: " + std::string(uri ? uri : "") + ": " + message);
  webkit_web_view_load_alternate_html(view, errorPage(uri ? uri : "", message).c_str(), uri, nullptr);
  return TRUE;
}

// firstLoad fires once, on the first finished load. Later reloads, such as the one after a web
// process ends, do not fire it again. loadedOnce also lets flushPage proceed.
void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  if (event != WEBKIT_LOAD_FINISHED || impl->loadedOnce) return;
  impl->loadedOnce = true;
  if (impl->actions.firstLoad) impl->actions.firstLoad();
}

void onWebProcessTerminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer) {
  // The page is reloaded to bring the view back. The termination reason appears in the log as its
  // integer value.
  appLog(LogLevel::Error, "window", "web process ended (" + std::to_string(int(reason)) + "); reloading");
  webkit_web_view_reload(view);
}

void onScheme(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  if (!impl->pageRequested) {
    impl->pageRequested = true;
    appLog(LogLevel::Debug, "window", "page requested");
  }
  impl->scheme->start(std::make_shared<GtkSchemeTask>(request));
}

// The app scheme serves the web folder. WebKit keeps one handler per scheme
// for the whole process, so it is registered once.
void registerAppScheme(Impl* impl, WebKitWebContext* context, const std::string& webRoot,
                       media::NotesFolders notesFolders) {
  // With an empty webRoot, impl->scheme stays unset, and loadPage then shows the missing-folder
  // error page.
  if (webRoot.empty()) return;
  impl->scheme = media::WebSchemeHandler::create(webRoot, std::move(notesFolders));
  // A later call replaces impl->scheme but does not register again, so onScheme receives the Impl
  // given on the first call.
  static bool registered = false;
  if (!registered) {
    registered = true;
    webkit_web_context_register_uri_scheme(context, "app", onScheme, impl, nullptr);
    WebKitSecurityManager* sec = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(sec, "app");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, "app");
  }
}

// A script that runs in the top frame before the page's own.
void addStartScript(WebKitUserContentManager* content, const char* source) {
  // Injected into the top frame only, at document start. The null allow and block lists mean it
  // applies to every page. The local reference is dropped once the manager has the script.
  WebKitUserScript* script = webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

// The bridge's bootstrap, the Escape rule and the bench switches, and the
// bridge's message handler.
void setUpContent(Impl* impl) {
  impl->content = webkit_user_content_manager_new();
  addStartScript(impl->content, std::string(bridge::kBootstrapScript).c_str());
  addStartScript(impl->content, kEscapeScript);
  // The benches in bench/ ask the page to report its figures.
  for (auto [variable, script] : {std::pair{"CORVANE_BENCH_KEYS", "window.__cvBenchKeys = true;"},
                                  std::pair{"CORVANE_BENCH_ALLNOTES", "window.__cvBenchAllNotes = true;"}}) {
    // A bench flag is added only when its variable is set; any value counts.
    if (!g_getenv(variable)) continue;
    addStartScript(impl->content, script);
  }
  const std::string handler(bridge::kScriptMessageHandlerName);
  webkit_user_content_manager_register_script_message_handler(impl->content, handler.c_str());
  // The detailed signal name ties this callback to the bridge's named handler alone, and impl is
  // passed as its data.
  g_signal_connect(impl->content, ("script-message-received::" + handler).c_str(), G_CALLBACK(onScriptMessage), impl);
}

}  // namespace

namespace tray_window_detail {

// The context and content manager are given to the view at construction. registerAppScheme and
// setUpContent therefore run first.
GtkWidget* createWebView(Impl* impl, GdkScreen* screen, const std::string& webRoot, media::NotesFolders notesFolders) {
  // The web context and the app scheme.
  WebKitWebContext* context = webkit_web_context_get_default();
  registerAppScheme(impl, context, webRoot, std::move(notesFolders));
  setUpContent(impl);

  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                            impl->content, nullptr));
  impl->view = WEBKIT_WEB_VIEW(view);
  GdkRGBA clear{0, 0, 0, 0};
  // Without a compositor a transparent background cannot be drawn, so the view gets an opaque
  // colour that matches the error page's #1e1b2e.
  if (!gdk_screen_is_composited(screen)) clear = GdkRGBA{0.12, 0.11, 0.18, 1};
  webkit_web_view_set_background_color(impl->view, &clear);
  WebKitSettings* settings = webkit_web_view_get_settings(impl->view);
  webkit_settings_set_enable_developer_extras(settings, g_getenv("CORVANE_DEVTOOLS") != nullptr);
  // Scripts cannot open windows on their own.
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

  g_signal_connect(view, "decide-policy", G_CALLBACK(onDecidePolicy), impl);
  g_signal_connect(view, "context-menu", G_CALLBACK(onContextMenu), impl);
  g_signal_connect(view, "script-dialog", G_CALLBACK(onScriptDialog), impl);
  g_signal_connect(view, "load-failed", G_CALLBACK(onLoadFailed), impl);
  g_signal_connect(view, "load-changed", G_CALLBACK(onLoadChanged), impl);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(onWebProcessTerminated), impl);
  return view;
}

}  // namespace tray_window_detail

namespace {

// One wait is shared by the timeout and the JS call, and finished makes done run at most once: the
// outcome is whichever of the answer or the timeout comes first. done is moved out and cleared
// before it is called. The cancellable is released with the last owner.
struct FlushWait {
  std::function<void(const std::string&)> done;
  GCancellable* cancel = g_cancellable_new();
  guint timer = 0;
  bool finished = false;
  ~FlushWait() { g_object_unref(cancel); }
  void finish(const std::string& outcome) {
    if (finished) return;
    finished = true;
    // Removing the timer source runs its destroy notify, which deletes that source's shared_ptr
    // copy.
    if (timer) g_source_remove(timer);
    timer = 0;
    auto call = std::move(done);
    done = nullptr;
    if (call) call(outcome);
  }
};

// data is the heap shared_ptr that flushPage gave this call, and it is deleted here. A string
// result becomes the outcome, any other value becomes "done", and an error becomes "failed: …".
// After a timeout this still runs, with the cancellation error, but finish has already happened
// and ignores it.
void onFlushAnswered(GObject* source, GAsyncResult* result, gpointer data) {
  auto* wait = static_cast<std::shared_ptr<FlushWait>*>(data);
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  std::string outcome;
  if (value) {
    char* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
    outcome = text ? text : "done";
    g_free(text);
    g_object_unref(value);
  } else {
    outcome = std::string("failed: ") + (error ? error->message : "no answer");
  }
  if (error) g_error_free(error);
  (*wait)->finish(outcome);
  delete wait;
}

}  // namespace

// Before any page has finished loading, done is called at once with "no page". Otherwise the
// timeout source and the JS call each own a heap shared_ptr copy, freed by the destroy notify and
// by onFlushAnswered respectively. The FlushWait therefore lives until both are gone.
void TrayWindow::flushPage(int limitMs, std::function<void(const std::string&)> done) {
  if (!impl_->loadedOnce) {
    done("no page");
    return;
  }
  auto wait = std::make_shared<FlushWait>();
  wait->done = std::move(done);
  wait->timer = g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(limitMs),
      [](gpointer data) -> gboolean {
        auto& w = *static_cast<std::shared_ptr<FlushWait>*>(data);
        // timer is zeroed before finish, so finish does not remove the source that is running.
        // Returning G_SOURCE_REMOVE removes it instead.
        w->timer = 0;
        g_cancellable_cancel(w->cancel);
        w->finish("timed out");
        return G_SOURCE_REMOVE;
      },
      new std::shared_ptr<FlushWait>(wait), [](gpointer data) { delete static_cast<std::shared_ptr<FlushWait>*>(data); });
  // kFlushCall runs with no arguments, and -1 means its length is found from the terminating NUL.
  // Cancelling wait->cancel abandons the call.
  webkit_web_view_call_async_javascript_function(impl_->view, kFlushCall, -1, nullptr, nullptr, nullptr, wait->cancel,
                                                 onFlushAnswered, new std::shared_ptr<FlushWait>(wait));
}

// When there is no scheme handler, the error page is shown under the index address instead of
// loading it.
void TrayWindow::loadPage() {
  if (impl_->scheme) {
    webkit_web_view_load_uri(impl_->view, "app://local/index.html");
  } else {
    appLog(LogLevel::Error, "window", "no web folder: the page cannot load");
    webkit_web_view_load_alternate_html(impl_->view,
                                        errorPage("app://local/index.html", "The web folder is missing.").c_str(),
                                        "app://local/index.html", nullptr);
  }
}

// Recognises the reply to the first list_notes by the prefix "window.__cvResolve(<id>, ". It then
// logs the note count, runs the script, and fires firstReply. Setting firstListCall to -1 stops
// any further checks.
void TrayWindow::evaluateScript(const std::string& script) {
  if (impl_->firstListCall > 0) {
    std::string prefix = "window.__cvResolve(" + std::to_string(impl_->firstListCall) + ", ";
    if (script.rfind(prefix, 0) == 0) {
      impl_->firstListCall = -1;
      std::string rest = script.substr(prefix.size());
      bool ok = rest.rfind("true, ", 0) == 0;
      std::string detail = "failed";
      if (ok && rest.size() > 8) {
        // Strips the leading "true, " (6 characters) and the last 2 characters. For example,
        // "window.__cvResolve(7, true, [1,2]);" leaves rest "true, [1,2]);", and substr(6, 5)
        // gives "[1,2]", logged as "2 notes". A value that is not an array counts as 0.
        auto notes = Json::parse(rest.substr(6, rest.size() - 8), nullptr, false);
        detail = std::to_string(notes.is_array() ? notes.size() : 0) + " notes";
      }
      records::appLog(records::LogLevel::Info, "window", "first list_notes answered, " + detail);
      // The page gets its answer before firstReply runs.
      webkit_web_view_evaluate_javascript(impl_->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                          nullptr, nullptr, nullptr, nullptr);
      if (impl_->actions.firstReply) impl_->actions.firstReply();
      return;
    }
  }
  webkit_web_view_evaluate_javascript(impl_->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
}

void openInBrowser(const std::string& url) {
  GError* error = nullptr;
  // A launch failure is only logged, with "?" when no GError came back.
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
    appLog(LogLevel::Warn, "window", "no browser opened " + url + ": " + (error ? error->message : "?"));
    if (error) g_error_free(error);
  }
}

}  // namespace corvane::shell
