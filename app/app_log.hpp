#pragma once
// The application log "app.log" in the data folder: one line per call, the Unix time in
// milliseconds, a blank, the text and "\n". It only grows. Never holds a token or a key.

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace zq::app {

// Appends to app.log in the data folder worked out anew from the environment. The folder is not
// created here; every failure is ignored.
void app_log(std::string_view text);

// Appends "{now_ms} {text}\n" to `file`; failures are ignored. The text is written unchanged, so a
// text with line feeds makes several lines.
void append_log_line(const std::filesystem::path& file, std::uint64_t now_ms,
                     std::string_view text);

}  // namespace zq::app
