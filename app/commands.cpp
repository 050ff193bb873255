/*
 * Routes a command from the page to its code by name and sends back one answer. dispatch_command
 * passes the call to invoke_handler, which checks the name, then tries the inline commands and
 * after them those that run as coroutines on the app's executor. An answer is JSON text on success
 * and a plain string on rejection. Arguments are read through Args before a task starts, so a bad
 * one is rejected without side effects. Tasks keep a bare pointer to App, which therefore has to
 * outlive them.
 */
#include "app/commands.hpp"

#include <exception>
#include <memory>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "account/account_api.hpp"
#include "account/signed_config.hpp"
#include "app/background.hpp"
#include "app/connect.hpp"
#include "app/status.hpp"
#include "runtime/json_text.hpp"

namespace zq::app {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

// A fault in the call's arguments, in the shell's words.
struct ArgError {
  // The complete rejection, which invoke_handler sends on unchanged.
  std::string text;
};

// Reads the arguments of one call; each reader throws ArgError with the rejection text.
class Args {
 public:
  // Keeps references into the call, so it must not outlive it; tasks receive values copied out by
  // the readers.
  Args(const std::string& command, const json& args) : command_(command), args_(args) {}

  bool boolean(const char* key) const {
    const json& v = required(key);
    // Nothing is converted: 1 or "true" is refused.
    if (!v.is_boolean()) fail(key, invalid_type(v, "a boolean"));
    return v.get<bool>();
  }
  std::string text(const char* key) const {
    const json& v = required(key);
    if (!v.is_string()) fail(key, invalid_type(v, "a string"));
    return v.get<std::string>();
  }
  double number(const char* key) const {
    const json& v = required(key);
    // Integers count as numbers too, so 5 is read as 5.0.
    if (!v.is_number()) fail(key, invalid_type(v, "f64"));
    return v.get<double>();
  }
  std::vector<std::string> texts(const char* key) const {
    const json& v = required(key);
    if (!v.is_array()) fail(key, invalid_type(v, "a sequence"));
    std::vector<std::string> out;
    for (const json& element : v) {
      // One wrong element rejects the whole list, and the message names the list's key, not the
      // position.
      if (!element.is_string()) fail(key, invalid_type(element, "a string"));
      out.push_back(element.get<std::string>());
    }
    return out;
  }
  // Absent and null are both no value.
  std::optional<json> optional_value(const char* key) const {
    if (!args_.is_object()) return std::nullopt;
    auto it = args_.find(key);
    if (it == args_.end() || it->is_null()) return std::nullopt;
    return *it;
  }

 private:
  static std::string invalid_type(const json& value, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", rt::describe_json_value(value), expected);
  }
  const json& required(const char* key) const {
    // Arguments that are not an object count as a missing key. A key holding null is present, so
    // the reader reports its type instead.
    if (args_.is_object()) {
      auto it = args_.find(key);
      if (it != args_.end()) return *it;
    }
    fail(key, fmt::format("command {} missing required key {}", command_, key));
  }
  [[noreturn]] void fail(const char* key, std::string message) const {
    // For open_url without its argument the text is "invalid args `url` for command `open_url`:
    // command open_url missing required key url".
    throw ArgError{fmt::format("invalid args `{}` for command `{}`: {}", key, command_, message)};
  }

  const std::string& command_;
  const json& args_;
};

const JsonText NULL_ANSWER{"null"};

CommandAnswer from_status(const Status& status) {
  if (!status) return std::string(status.error().text());
  return NULL_ANSWER;
}

CommandAnswer from_result(Result<json> result) {
  if (!result) return std::string(result.error().text());
  return to_json_text(*result);
}

// Starts a task that answers with the body's outcome; an exception answers with its text.
void spawn_task(App& app, Responder respond, std::function<asio::awaitable<CommandAnswer>()> body) {
  // Shared because both the coroutine and the completion handler may have to answer. The body is
  // owned by the lambda given to co_spawn, which keeps its captures alive while the coroutine is
  // suspended.
  auto shared = std::make_shared<Responder>(std::move(respond));
  asio::co_spawn(
      app.executor,
      [body = std::move(body), shared]() -> asio::awaitable<void> { (*shared)(co_await body()); },
      [shared](std::exception_ptr failure) {
        // No exception means the coroutine has already answered.
        if (!failure) return;
        // A body that throws still answers the page once.
        try {
          std::rethrow_exception(failure);
        } catch (const std::exception& e) {
          (*shared)(std::string(e.what()));
        } catch (...) {
          (*shared)(std::string("command failed"));
        }
      });
}

// Inline command bodies.

CommandAnswer open_url(App& app, const std::string& url) {
  // Handed to the opener as one argument, never to a shell; a failure is ignored.
  if (open_url_allowed(url)) (void)app.opener.open(url);
  // A refused address also answers null, so the page cannot tell whether anything was opened.
  return NULL_ANSWER;
}

}  // namespace

JsonText to_json_text(const json& value) {
  // Compact output on one line. Invalid UTF-8, which dump would otherwise throw on, becomes the
  // replacement character.
  return {value.dump(-1, ' ', false, json::error_handler_t::replace)};
}

bool open_url_allowed(std::string_view url) {
  for (std::string_view prefix : OPEN_URL_PREFIXES) {
    // The comparison is by bytes, so upper and lower case differ.
    if (url.starts_with(prefix)) return true;
  }
  return false;
}

bool api_path_allowed(std::string_view path) {
  if (path.empty() || path[0] != '/') return false;
  // "/" and "/v1/me" pass, while "//name/x" is refused because a URL parser would read the part
  // after the slashes as a host.
  if (path.size() > 1 && path[1] == '/') return false;
  // A line break would end the request line early and turn the rest of the path into headers.
  return path.find_first_of("\r\n") == std::string_view::npos;
}

std::string clipboard_text_before_nul(std::string text) {
  const auto nul = text.find('\0');
  // "ab\0cd" becomes "ab"; resize keeps the bytes before the NUL.
  if (nul != std::string::npos) text.resize(nul);
  return text;
}

namespace {

// The commands answered at once; false for the others.
bool run_inline_command(App& app, const std::string& name, const Args& args, Responder& respond) {
  if (name == "snapshot") {
    respond(JsonText{snapshot_to_json(build_snapshot(app.core))});
  } else if (name == "open_url") {
    respond(open_url(app, args.text("url")));
  } else if (name == "os_version") {
    respond(to_json_text(app.core.system().os_version()));
  } else if (name == "device_model") {
    respond(to_json_text(app.core.system().device_model()));
  } else if (name == "clipboard_text") {
    // Answered from the clipboard's own answer: the owner of the selection may take its time.
    app.clipboard.request_text(
        [respond = std::move(respond)](const std::optional<std::string>& text) {
          // A clipboard without text answers with an empty string, not with an error.
          respond(to_json_text(clipboard_text_before_nul(text.value_or(std::string()))));
        });
  } else if (name == "open_window") {
    app.shell.show_window();
    respond(NULL_ANSWER);
  } else if (name == "hide_panel") {
    app.shell.hide_panel_window();
    respond(NULL_ANSWER);
  } else if (name == "panel_height") {
    app.shell.set_panel_height(args.number("height"));
    respond(NULL_ANSWER);
  } else {
    // The responder is still untouched here, so the caller can pass it on.
    return false;
  }
  return true;
}

// Task commands: the arguments are read before the task starts, so a bad argument rejects
// the call without running the body.
void start_task_command(App& app, const std::string& name, const Args& args, Responder& respond) {
  // The lambdas capture this pointer by value, since they run on after this function and its
  // parameters are gone.
  App* a = &app;
  if (name == "power") {
    spawn_task(app, std::move(respond), [a]() -> asio::awaitable<CommandAnswer> {
      auto outcome = co_await toggle_connection(*a);
      if (!outcome) co_return std::string(outcome.error().text());
      co_return to_json_text(*outcome);
    });
  } else if (name == "refresh") {
    spawn_task(app, std::move(respond), [a]() -> asio::awaitable<CommandAnswer> {
      co_return from_status(co_await win::fetch_config(a->core));
    });
  } else if (name == "set_ru_direct") {
    const bool on = args.boolean("on");
    spawn_task(app, std::move(respond), [a, on]() -> asio::awaitable<CommandAnswer> {
      // Stored before the reconnect, so the new value stays even when the reconnect fails and the
      // page gets an error.
      a->core.set_setting("ru_direct", on);
      co_return from_status(co_await reconnect_if_up(*a));
    });
  } else if (name == "set_own_sites") {
    auto sites = args.texts("sites");
    spawn_task(app, std::move(respond),
               [a, sites = std::move(sites)]() -> asio::awaitable<CommandAnswer> {
                 // Replaces the whole list; an empty one is stored as [].
                 a->core.set_setting("own_sites", json(sites));
                 co_return from_status(co_await reconnect_if_up(*a));
               });
  } else if (name == "api") {
    auto method = args.text("method");
    auto path = args.text("path");
    auto body = args.optional_value("body");
    spawn_task(app, std::move(respond),
               [a, method = std::move(method), path = std::move(path),
                body = std::move(body)]() -> asio::awaitable<CommandAnswer> {
                 // The arguments are well formed at this point, so a bad path is answered by the
                 // task as an ordinary failure.
                 if (!api_path_allowed(path)) co_return std::string("api: bad path");
                 co_return from_result(co_await win::account_api(a->core, method, path, body));
               });
  } else if (name == "google_sign_in") {
    spawn_task(app, std::move(respond), [a]() -> asio::awaitable<CommandAnswer> {
      co_return from_result(co_await a->google.sign_in());
    });
  } else if (name == "core_status") {
    spawn_task(app, std::move(respond), [a]() -> asio::awaitable<CommandAnswer> {
      auto reply = co_await a->service.request(STATUS_REQUEST);
      // A service that does not reply, or replies without detail, gives an empty string and not a
      // rejection.
      co_return to_json_text(reply && reply->detail ? *reply->detail : std::string());
    });
  } else if (name == "core_log") {
    spawn_task(app, std::move(respond), [a]() -> asio::awaitable<CommandAnswer> {
      co_return to_json_text(co_await service_log_tail(*a));
    });
  } else if (name == "check_update") {
    spawn_task(app, std::move(respond), [a]() -> asio::awaitable<CommandAnswer> {
      co_return from_result(co_await a->updater.check_update());
    });
  } else if (name == "install_update") {
    spawn_task(app, std::move(respond), [a]() -> asio::awaitable<CommandAnswer> {
      co_return from_result(co_await a->updater.install_update());
    });
  }
}

}  // namespace

bool invoke_handler(App& app, CommandCall call) {
  const std::string& name = call.name;
  bool known = false;
  // A name added to COMMAND_NAMES also needs a branch in one of the two functions below, otherwise
  // its call gets no answer.
  for (std::string_view command : COMMAND_NAMES) known = known || name == command;
  if (!known) return false;

  const Args args(name, call.args);
  try {
    if (!run_inline_command(app, name, args, call.respond)) {
      start_task_command(app, name, args, call.respond);
    }
  } catch (const ArgError& error) {
    // The responder is still usable here: the branches read their arguments before they move it or
    // answer.
    call.respond(error.text);
  }
  return true;
}

void dispatch_command(App& app, CommandCall call) {
  // Copied first because the call is moved away below. The copy is used only when invoke_handler
  // returns false, and in that case it has not answered.
  Responder respond = call.respond;
  const std::string name = call.name;
  if (!invoke_handler(app, std::move(call))) respond(fmt::format("Command {} not found", name));
}

}  // namespace zq::app
