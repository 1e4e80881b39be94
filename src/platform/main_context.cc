#include "platform/main_context.h"

#include <glib.h>

#include <memory>

namespace tarnwick::platform {

namespace {

gboolean run_once(gpointer data) {
  auto* work = static_cast<std::function<void()>*>(data);
  try {
    (*work)();
  } catch (...) {
    // No exception may cross into GLib.
  }
  return G_SOURCE_REMOVE;
}

void delete_work(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

void run_on_main_context(std::function<void()> work) {
  GMainContext* context = g_main_context_default();
  if (g_main_context_is_owner(context)) {
    try {
      work();
    } catch (...) {
    }
    return;
  }
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, run_once, new std::function<void()>(std::move(work)), delete_work);
  g_source_attach(source, context);
  g_source_unref(source);
}

}  // namespace tarnwick::platform
