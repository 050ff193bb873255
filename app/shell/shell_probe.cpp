/*
 * Runs a chain of asynchronous steps on the GLib main loop and collects the findings in one JSON
 * object. Page loads start the checks, their results trigger the event test, and that leads to the
 * notification, the windows and the snapshots. Where two pages work in parallel, a shared counter
 * starts at 2 and the callback that brings it to zero starts the next step. The callbacks keep a
 * raw pointer to the probe, so it must live until the application ends.
 */
#include "app/shell/shell_probe.hpp"

#include <cairo.h>

#include <fstream>

#include "app/status.hpp"

namespace zq::app {
namespace {

// Runs as the body of an async function, hence the top-level await and return. The violation
// listener is registered first so that it sees what the later steps provoke. Steps expected to
// throw have their own try block, so one failure becomes a finding and the rest still run. The
// stored value is read before it is overwritten and so shows what an earlier run left behind.
constexpr const char* CHECKS = R"JS(
const out = {};
const violations = [];
document.addEventListener('securitypolicyviolation', (e) => violations.push(e.violatedDirective + ' ' + e.blockedURI));
const bridge = window.__ORLUNE__;
out.bridge = typeof bridge;
try { window.__ORLUNE__ = null; } catch (e) { /* read-only */ }
out.bridge_kept = window.__ORLUNE__ === bridge;
try {
  const s = await bridge.core.invoke('snapshot', {});
  out.snapshot_state = s.state;
  out.snapshot_version = s.version;
} catch (e) { out.snapshot_error = String(e); }
try { await bridge.core.invoke('no_such_command', {}); out.unknown = 'resolved'; } catch (e) { out.unknown = e; }
try { out.clipboard = await bridge.core.invoke('clipboard_text', {}); } catch (e) { out.clipboard_error = String(e); }
try {
  out.forged = await window.webkit.messageHandlers.orlune.postMessage(
    JSON.stringify({ key: '00000000000000000000000000000000', command: 'snapshot', args: {} }));
} catch (e) { out.forged = 'threw ' + String(e); }
window.__probeEvent = null;
bridge.event.listen('state', (e) => { window.__probeEvent = e.payload; });
const storageKey = 'orlune-probe-' + location.pathname;
out.stored_before = localStorage.getItem(storageKey);
localStorage.setItem(storageKey, 'stored at ' + Date.now());
const script = document.createElement('script');
script.textContent = 'window.__inlineRan = true;';
document.body.appendChild(script);
const load = (src) => new Promise((resolve) => {
  const img = new Image();
  img.onload = () => resolve('loaded');
  img.onerror = () => resolve('failed');
  img.src = src;
});
out.img_own = await load('icons/ic_check.svg');
out.img_data = await load('data:image/gif;base64,R0lGODlhAQABAIAAAP///wAAACH5BAEAAAAALAAAAAABAAEAAAICRAEAOw==');
out.img_remote = await load('http://127.0.0.1:9/blocked.png');
try { await fetch('http://127.0.0.1:9/blocked'); out.fetch_remote = 'allowed'; } catch (e) { out.fetch_remote = 'failed'; }
out.inline_ran = window.__inlineRan === true;
out.location = location.href;
try { location.href = 'http://127.0.0.1:4444/elsewhere'; } catch (e) { /* refused */ }
await new Promise((r) => setTimeout(r, 300));
out.location_after = location.href;
out.violations = violations;
out.font = getComputedStyle(document.body).fontFamily;
return JSON.stringify(out);
)JS";

// Polls up to 100 times at 50 ms, about 5 seconds, for the payload that the listener from the
// first script leaves on the window. A null state means that none came.
constexpr const char* EVENT = R"JS(
for (let i = 0; i < 100 && !window.__probeEvent; i++) await new Promise((r) => setTimeout(r, 50));
return JSON.stringify({ event_state: window.__probeEvent ? window.__probeEvent.state : null });
)JS";

// Context for one asynchronous WebKit call: allocated with new by the caller and deleted by the
// completion callback. Snapshots leave the member pointer null, since their callback does not use
// it.
struct ScriptCall {
  ShellProbe* probe;
  std::string label;
  void (ShellProbe::*next)(const std::string&, const std::string&);
};

}  // namespace

ShellProbe::ShellProbe(DesktopShell& shell, App& app, std::filesystem::path out_dir)
    : shell_(shell), app_(app), out_dir_(std::move(out_dir)) {}

void ShellProbe::start() {
  std::error_code ec;
  std::filesystem::create_directories(out_dir_, ec);
  shell_.web_views().set_on_loaded([this](const std::string& label) { on_loaded(label); });
  // A probe that cannot finish still ends the application.
  g_timeout_add_seconds(
      60,
      [](gpointer self) {
        // If the probe has already finished, finish() returns at once and this late timer changes
        // nothing.
        static_cast<ShellProbe*>(self)->result_["timed_out"] = true;
        static_cast<ShellProbe*>(self)->finish(3);
        return G_SOURCE_REMOVE;
      },
      this);
}

void ShellProbe::on_loaded(const std::string& label) {
  // A page that loads again must not start the checks a second time.
  if (loaded_[label]) return;
  loaded_[label] = true;
  if (!loaded_["main"] || !loaded_["panel"]) return;
  pending_ = 2;
  run_script("main", CHECKS, &ShellProbe::after_checks);
  run_script("panel", CHECKS, &ShellProbe::after_checks);
}

void ShellProbe::run_script(const std::string& label, const char* body,
                            void (ShellProbe::*next)(const std::string&, const std::string&)) {
  WebKitWebView* view = shell_.web_views().find(label);
  auto* call = new ScriptCall{this, label, next};
  // Length -1 means that the body is null-terminated. The null world name selects the page's own
  // script world, where the bridge object is visible.
  webkit_web_view_call_async_javascript_function(
      view, body, -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer data) {
        auto* call = static_cast<ScriptCall*>(data);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(source), res, &error);
        std::string text;
        if (value) {
          char* s = jsc_value_to_string(value);
          text = s ? s : "";
          g_free(s);
          g_object_unref(value);
        } else {
          // A script failure is wrapped as JSON too, so the next step parses it like any other
          // result and the counter still goes down.
          text = nlohmann::json{{"script_error", error ? error->message : "unknown"}}.dump();
          if (error) g_error_free(error);
        }
        (call->probe->*(call->next))(call->label, text);
        delete call;
      },
      call);
}

void ShellProbe::after_checks(const std::string& label, const std::string& result) {
  // Parsing without exceptions gives a discarded value for malformed text, so nothing is thrown
  // through the C callback that leads here.
  result_[label] = nlohmann::json::parse(result, nullptr, false);
  if (--pending_ > 0) return;
  // An event through the same path the core uses, to both pages.
  emit_state(app_, build_snapshot(app_.core));
  // The counter is set again before either script starts, as each completion lowers it.
  pending_ = 2;
  run_script("main", EVENT, &ShellProbe::after_event);
  run_script("panel", EVENT, &ShellProbe::after_event);
}

void ShellProbe::after_event(const std::string& label, const std::string& result) {
  const auto event = nlohmann::json::parse(result, nullptr, false);
  // Adds the event's state beside the findings of the first script. update() needs objects on both
  // sides, so a result that did not parse is left as it is.
  if (result_[label].is_object() && event.is_object()) result_[label].update(event);
  if (--pending_ > 0) return;
  // A desktop notification, as the background loop sends one.
  app_.shell.notify(PROBE_NOTIFICATION_TITLE, PROBE_NOTIFICATION_BODY);
  show_windows();
}

void ShellProbe::show_windows() {
  // Both timers below count from this moment: the panel is opened after 500 ms and the pictures
  // are taken after 2500 ms, which leaves the panel 2 seconds to appear and draw.
  shell_.show_window();
  // The panel opens as from a click on an icon at the bottom right of the screen.
  g_timeout_add(
      500,
      [](gpointer self) {
        auto* probe = static_cast<ShellProbe*>(self);
        GdkDisplay* display = gdk_display_get_default();
        GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
        // Some displays report no primary monitor; the first one serves then, and the fixed area
        // below if there is none at all.
        if (!monitor && gdk_display_get_n_monitors(display) > 0)
          monitor = gdk_display_get_monitor(display, 0);
        GdkRectangle area{0, 0, 1280, 1024};
        if (monitor) gdk_monitor_get_workarea(monitor, &area);
        // In the fallback area of 1280 x 1024 the 24-pixel icon starts at (1240, 1024), directly
        // below the work area, where a bottom panel would sit.
        probe->shell_.on_tray_click({area.x + area.width - 40, area.y + area.height, 24, 24});
        return G_SOURCE_REMOVE;
      },
      this);
  g_timeout_add(
      2500,
      [](gpointer self) {
        auto* probe = static_cast<ShellProbe*>(self);
        probe->pending_ = 2;
        probe->snapshot("main");
        probe->snapshot("panel");
        return G_SOURCE_REMOVE;
      },
      this);
}

void ShellProbe::snapshot(const std::string& label) {
  GtkWindow* window = shell_.window(label);
  if (window) {
    int x = 0, y = 0, w = 0, h = 0;
    gtk_window_get_position(window, &x, &y);
    gtk_window_get_size(window, &w, &h);
    // Geometry is recorded right away, while the picture arrives later in the callback.
    result_["geometry"][label] = {
        {"x", x},
        {"y", y},
        {"width", w},
        {"height", h},
        {"visible", static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(window)))}};
  }
  auto* call = new ScriptCall{this, label, nullptr};
  webkit_web_view_get_snapshot(
      shell_.web_views().find(label), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE,
      nullptr,
      [](GObject* source, GAsyncResult* res, gpointer data) {
        auto* call = static_cast<ScriptCall*>(data);
        ShellProbe* probe = call->probe;
        cairo_surface_t* surface =
            webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), res, nullptr);
        if (surface) {
          const auto file = probe->out_dir_ / (call->label + ".png");
          // A failed write is kept as false in the findings and does not stop the probe.
          probe->result_["snapshots"][call->label] =
              cairo_surface_write_to_png(surface, file.c_str()) == CAIRO_STATUS_SUCCESS;
          cairo_surface_destroy(surface);
        } else {
          probe->result_["snapshots"][call->label] = false;
        }
        delete call;
        // The second picture, whether it succeeded or not, ends the run with code 0; the result
        // file tells what failed.
        if (--probe->pending_ == 0) probe->finish(0);
      },
      call);
}

void ShellProbe::finish(int code) {
  // The time limit and the last snapshot can both get here; only the first writes the file and
  // sets the exit code.
  if (finished_) return;
  finished_ = true;
  // The temporary stream is closed at the end of this statement, so the file is written out before
  // the exit is requested. Invalid UTF-8 in a finding is replaced instead of throwing.
  std::ofstream(out_dir_ / "result.json")
      << result_.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
  shell_.exit(code);
}

}  // namespace zq::app
