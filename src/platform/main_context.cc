#include "platform/main_context.h"

#include <glib.h>

#include <algorithm>
#include <mutex>
#include <vector>

namespace tarnwick::platform {

namespace {

// The sources attached and not yet dispatched, each with a reference of its
// own, so that closing can drop them.
struct Handover {
  std::mutex mutex;
  bool closed = false;
  std::vector<GSource*> waiting;
};

Handover& handover() {
  static Handover* const instance = new Handover();  // never destroyed: used until exit
  return *instance;
}

struct Work {
  std::function<void()> run;
  GSource* source = nullptr;
};

void run_safely(const std::function<void()>& work) {
  try {
    work();
  } catch (...) {
    // No exception may cross into GLib.
  }
}

gboolean dispatch_work(gpointer data) {
  auto* work = static_cast<Work*>(data);
  Handover& state = handover();
  {
    std::lock_guard lock(state.mutex);
    const auto found = std::find(state.waiting.begin(), state.waiting.end(), work->source);
    if (found == state.waiting.end()) return G_SOURCE_REMOVE;  // dropped meanwhile
    state.waiting.erase(found);
  }
  g_source_unref(work->source);  // the context keeps its own reference while dispatching
  run_safely(work->run);
  return G_SOURCE_REMOVE;
}

void delete_work(gpointer data) { delete static_cast<Work*>(data); }

}  // namespace

void run_on_main_context(std::function<void()> work) {
  GMainContext* context = g_main_context_default();
  if (g_main_context_is_owner(context)) {
    run_safely(work);
    return;
  }
  Handover& state = handover();
  std::unique_lock lock(state.mutex);
  if (state.closed) {
    lock.unlock();
    return;  // `work` goes out of scope here, unrun
  }
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, dispatch_work, new Work{std::move(work), source}, delete_work);
  state.waiting.push_back(source);  // takes the reference of g_idle_source_new
  g_source_attach(source, context);
}

void close_main_context_handover() {
  std::vector<GSource*> dropped;
  {
    Handover& state = handover();
    std::lock_guard lock(state.mutex);
    state.closed = true;
    dropped.swap(state.waiting);
  }
  // Outside the lock: destroying the work runs the destructors of what it
  // holds, which may hand over work themselves.
  for (GSource* source : dropped) {
    g_source_destroy(source);
    g_source_unref(source);
  }
}

void open_main_context_handover() {
  Handover& state = handover();
  std::lock_guard lock(state.mutex);
  state.closed = false;
}

}  // namespace tarnwick::platform
