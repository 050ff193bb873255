#pragma once
// The web views of the two windows: one web context whose custom scheme "orlune" serves the asset
// table (with the content security policy as a response header), local storage kept in the data
// folder, the bridge injected into the application's own pages only, and navigation kept on them.
//
// UI thread only.

#include <webkit2/webkit2.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "app/shell/bridge_protocol.hpp"

namespace zq::app {

class WebViews {
 public:
  // A call from a page: the window's label, the call, and the way to answer it (once, with the
  // reply text of bridge_protocol.hpp; may be called from any thread).
  using CallSink = std::function<void(const std::string& label, BridgeCall call,
                                      std::function<void(std::string reply)> answer)>;

  struct Options {
    std::filesystem::path storage_dir;  // local storage and caches of the pages
    std::function<void(const std::string& url)> open_external;  // links handed to the system
    CallSink on_call;
    std::function<void(const std::string& label)> on_loaded;  // a page finished loading
  };

  explicit WebViews(Options options);
  ~WebViews();
  WebViews(const WebViews&) = delete;
  WebViews& operator=(const WebViews&) = delete;

  // A new web view for the window `label`, loading `page` ("index.html") of the asset table.
  WebKitWebView* create(const std::string& label, std::string_view page);
  WebKitWebView* find(const std::string& label) const;

  // Delivers an event to every page.
  void emit(std::string_view name, std::string_view payload_json);

  void set_on_loaded(std::function<void(const std::string& label)> on_loaded) {
    options_.on_loaded = std::move(on_loaded);
  }

 private:
  struct View;
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);
  static gboolean on_decide_policy(WebKitWebView* web_view, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer view);
  static gboolean on_message(WebKitUserContentManager* manager, JSCValue* value,
                             WebKitScriptMessageReply* reply, gpointer view);
  static void on_load_changed(WebKitWebView* web_view, WebKitLoadEvent event, gpointer view);
  static GtkWidget* on_create(WebKitWebView* web_view, WebKitNavigationAction* action,
                              gpointer view);

  Options options_;
  std::string key_;
  WebKitWebContext* context_ = nullptr;
  std::map<std::string, View*> views_;
};

}  // namespace zq::app
