/*
 * Creates and owns the application's web views, which share one WebKit context and one bridge key.
 * Pages load through the application's own URI scheme, answered from the built-in assets, and each
 * navigation passes through a policy decision. Page scripts call the application through an
 * injected bridge: a message is checked, handed to the `on_call` option, and its answer returns to
 * the page on the UI thread. In the other direction, emit() runs an event script in the views.
 */
#include "app/shell/web_views.hpp"

#include <cstring>

#include "app/shell/asset_table.hpp"
#include "app/shell/content_policy.hpp"
#include "app/shell/navigation.hpp"
#include "app/shell/ui_thread.hpp"

namespace zq::app {

// The data pointer of a view's signal handlers. It is allocated once and not moved, so the
// handlers can find both the owner and the label until the destructor frees it.
struct WebViews::View {
  WebViews* owner = nullptr;
  std::string label;
  WebKitWebView* web_view = nullptr;
};

// The key is made once per object and goes into each view's bridge script; on_message compares
// against the same key. The scheme is registered here, before create() can load a page that uses
// it.
WebViews::WebViews(Options options) : options_(std::move(options)), key_(new_bridge_key()) {
  const std::string data = (options_.storage_dir / "data").string();
  const std::string cache = (options_.storage_dir / "cache").string();
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  context_ = webkit_web_context_new_with_website_data_manager(manager);
  // The context keeps its own reference to the manager.
  g_object_unref(manager);
  webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

  const std::string scheme(APP_SCHEME);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  // Fonts are fetched in CORS mode, even from the page's own origin.
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  webkit_web_context_register_uri_scheme(context_, scheme.c_str(), &WebViews::on_scheme_request,
                                         this, nullptr);
}

// A window may still hold a web view after this, so the handlers are disconnected before their
// View is deleted. That takes two calls, because they sit on both the view and its content
// manager.
WebViews::~WebViews() {
  for (auto& [label, view] : views_) {
    g_signal_handlers_disconnect_by_data(view->web_view, view);
    g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(view->web_view),
                                         view);
    g_object_unref(view->web_view);
    delete view;
  }
  g_object_unref(context_);
}

// Answers one request for an application URL. An asset gives 200 with its type, while an unusable
// URL or unknown path gives an empty 404. Both carry the content policy and the nosniff header.
void WebViews::on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const std::string path = app_url_path(uri ? uri : "");
  auto bytes = path.empty() ? std::nullopt : asset_get(path);

  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // The policy is built for each path, since the script hashes it lists depend on the page.
  soup_message_headers_append(headers, "Content-Security-Policy",
                              page_content_policy(script_hashes_for_page(path)).c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  WebKitURISchemeResponse* response = nullptr;
  if (bytes) {
    const gsize size = bytes->size();
    // Copies the asset, because WebKit may read the stream after this function has returned and
    // `bytes` is gone.
    GBytes* data = g_bytes_new(bytes->data(), size);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
    g_bytes_unref(data);
    response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    g_object_unref(stream);
    const std::string type(asset_content_type(path));
    // With headers of its own the response takes its type from them.
    soup_message_headers_replace(headers, "Content-Type", type.c_str());
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    webkit_uri_scheme_response_set_status(response, 200, "OK");
  } else {
    GInputStream* stream = g_memory_input_stream_new();
    response = webkit_uri_scheme_response_new(stream, 0);
    g_object_unref(stream);
    soup_message_headers_replace(headers, "Content-Type", "text/plain");
    webkit_uri_scheme_response_set_content_type(response, "text/plain");
    webkit_uri_scheme_response_set_status(response, 404, "Not Found");
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  // WebKit holds its own reference while it sends the response. `headers` needs no release here,
  // as its ownership has already passed on.
  g_object_unref(response);
}

// Builds a view with its bridge and handlers and then starts loading `page`. The returned pointer
// is borrowed: this object keeps the reference. Labels must be distinct, because a second view
// with the same label would replace the entry that find(), emit() and the destructor rely on.
WebKitWebView* WebViews::create(const std::string& label, std::string_view page) {
  auto* view = new View{this, label, nullptr};
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // The bridge exists only in the top frame of the application's own pages.
  const std::string allow = app_page_url("*");
  const char* allow_list[] = {allow.c_str(), nullptr};
  // Injected at document start, so the bridge is in place before the page's own scripts run.
  WebKitUserScript* script =
      webkit_user_script_new(bridge_script(key_).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  const std::string handler(BRIDGE_HANDLER_NAME);
  // The null world name selects the default script world, the one page scripts run in. The signal
  // detail below must use the same handler name, or messages would not arrive.
  webkit_user_content_manager_register_script_message_handler_with_reply(content, handler.c_str(),
                                                                         nullptr);
  g_signal_connect(content, ("script-message-with-reply-received::" + handler).c_str(),
                   G_CALLBACK(&WebViews::on_message), view);

  // The context and the content manager can only be given at construction, so both must be ready
  // before this point.
  view->web_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                                "user-content-manager", content, nullptr));
  g_object_unref(content);
  // Turns the floating reference into one owned here, so the view survives being taken out of its
  // container.
  g_object_ref_sink(view->web_view);

  WebKitSettings* settings = webkit_web_view_get_settings(view->web_view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  // The variable only has to exist; even an empty value turns the console output on.
  webkit_settings_set_enable_write_console_messages_to_stdout(
      settings, g_getenv("ORLUNE_PAGE_CONSOLE") != nullptr);
  const GdkRGBA black{0, 0, 0, 1};
  webkit_web_view_set_background_color(view->web_view, &black);

  // Connected before the load below, so the first navigation is also decided by on_decide_policy
  // and its end is reported.
  g_signal_connect(view->web_view, "decide-policy", G_CALLBACK(&WebViews::on_decide_policy), view);
  g_signal_connect(view->web_view, "load-changed", G_CALLBACK(&WebViews::on_load_changed), view);
  g_signal_connect(view->web_view, "create", G_CALLBACK(&WebViews::on_create), view);
  views_[label] = view;
  webkit_web_view_load_uri(view->web_view, app_page_url(page).c_str());
  return view->web_view;
}

// Adds no reference and returns null for an unknown label.
WebKitWebView* WebViews::find(const std::string& label) const {
  auto it = views_.find(label);
  return it == views_.end() ? nullptr : it->second->web_view;
}

// Sends one event to each view that shows an application page. Views with no address or a foreign
// one are skipped, so the payload does not reach other content. No callback is given, so script
// errors are not reported back.
void WebViews::emit(std::string_view name, std::string_view payload_json) {
  const std::string script = bridge_event_script(name, payload_json);
  for (auto& [label, view] : views_) {
    const char* uri = webkit_web_view_get_uri(view->web_view);
    if (!uri || !is_app_url(uri)) continue;
    webkit_web_view_evaluate_javascript(view->web_view, script.c_str(), -1, nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }
}

// Translates WebKit's action into a NavigationRequest and carries out the decision. TRUE tells
// WebKit that the decision has been dealt with, FALSE leaves it to the default.
gboolean WebViews::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                    WebKitPolicyDecisionType type, gpointer data) {
  auto* view = static_cast<View*>(data);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;  // responses: the default
  }
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(request);
  const guint modifiers = webkit_navigation_action_get_modifiers(action);
  NavigationRequest navigation;
  navigation.uri = uri ? uri : "";
  navigation.new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
  navigation.mouse_button = webkit_navigation_action_get_mouse_button(action);
  // The modifiers are folded into two flags: Ctrl with a left click gives button 1,
  // `ctrl_or_shift` true and `alt_or_meta` false.
  navigation.ctrl_or_shift = (modifiers & (GDK_CONTROL_MASK | GDK_SHIFT_MASK)) != 0;
  navigation.alt_or_meta = (modifiers & (GDK_MOD1_MASK | GDK_META_MASK | GDK_SUPER_MASK)) != 0;
  switch (decide_navigation(navigation)) {
    case NavigationDecision::Allow: webkit_policy_decision_use(decision); break;
    case NavigationDecision::OpenExternally:
      // The view itself stays on its page; the address goes to the `open_external` option, or
      // nowhere if that is not set.
      webkit_policy_decision_ignore(decision);
      if (view->owner->options_.open_external) view->owner->options_.open_external(navigation.uri);
      break;
    case NavigationDecision::Refuse: webkit_policy_decision_ignore(decision); break;
  }
  return TRUE;
}

GtkWidget* WebViews::on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
  return nullptr;  // no window of a page's own
}

void WebViews::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* view = static_cast<View*>(data);
  // WebKit also reports a load as finished after an error, so `on_loaded` means that loading
  // ended, not that it succeeded. It runs again for each later load in the same view.
  if (event == WEBKIT_LOAD_FINISHED && view->owner->options_.on_loaded)
    view->owner->options_.on_loaded(view->label);
}

// Checks a message in order: the page shown, the value's type, then its format and key, and last
// whether a receiver is set. Each failed check is answered at once. TRUE tells WebKit that the
// reply is taken care of, now or later.
gboolean WebViews::on_message(WebKitUserContentManager*, JSCValue* value,
                              WebKitScriptMessageReply* reply, gpointer data) {
  auto* view = static_cast<View*>(data);
  auto refuse = [&](std::string_view text) {
    // A refusal is returned as an ordinary string value that encodes the error, so the bridge
    // script reads it the same way as any other answer.
    JSCValue* answer =
        jsc_value_new_string(jsc_value_get_context(value), bridge_error_reply(text).c_str());
    webkit_script_message_reply_return_value(reply, answer);
    g_object_unref(answer);
    return TRUE;
  };
  // Only the application's own pages may call: the view must show one of them, and the message
  // must carry the key that only the injected bridge holds.
  const char* uri = webkit_web_view_get_uri(view->web_view);
  if (!uri || !is_app_url(uri) || !jsc_value_is_string(value)) return refuse(BRIDGE_NOT_ALLOWED);
  char* text = jsc_value_to_string(value);
  auto call = parse_bridge_message(text ? text : "", view->owner->key_);
  // The text is freed right after parsing, so the parsed call must not keep pointers into it.
  g_free(text);
  if (!call) return refuse(call.error());
  if (!view->owner->options_.on_call) return refuse(BRIDGE_NOT_ALLOWED);

  // The answer may come from any thread; it is handed back to the page on the UI thread.
  JSCContext* js = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  // The answer may come after this handler has returned, so the reply and the script context each
  // need a reference until then. The posted work releases both, which is why `on_call` must use
  // the answer function exactly once.
  webkit_script_message_reply_ref(reply);
  auto answer = [js, reply](std::string reply_text) {
    // The script value is also created on the UI thread, as the script context belongs to WebKit.
    // Nothing here refers to the View, so the answer does not depend on it.
    ui_post([js, reply, reply_text = std::move(reply_text)] {
      JSCValue* result = jsc_value_new_string(js, reply_text.c_str());
      webkit_script_message_reply_return_value(reply, result);
      g_object_unref(result);
      webkit_script_message_reply_unref(reply);
      g_object_unref(js);
    });
  };
  view->owner->options_.on_call(view->label, std::move(*call), std::move(answer));
  return TRUE;
}

}  // namespace zq::app
