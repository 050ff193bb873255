#pragma once
// Every GTK and WebKit call happens on the thread that runs the GTK main loop (the process's main
// thread). Other threads hand work to it here.

#include <functional>

namespace zq::app {

// Marks the calling thread as the UI thread; called once by start-up before the loop runs.
void set_ui_thread();
bool on_ui_thread();

// Runs `work` on the UI thread at its next turn (never inline, so the caller's locks and stack
// are not entered again). After ui_close() nothing more runs.
void ui_post(std::function<void()> work);

// Stops running posted work (the loop has ended).
void ui_close();

}  // namespace zq::app
