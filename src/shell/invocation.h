#pragma once
// One call of a native command from the page, as the shell hands it to the
// program's command handler.
//
// Thread-safety: a Responder may be answered from any thread, once; an
// Invocation belongs to the main thread.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/secret_buffer.h"

namespace tarnwick::shell {

class App;
class Window;

// Answers a call exactly once. Dropping a responder that has not answered
// rejects the call, so a page's promise always settles. A handler may keep the
// responder and answer later, from any thread: the answer reaches the page
// from the main loop, and the page meanwhile goes on calling other commands.
// Whenever they are given, the answers reach a page in the order it called:
// an answer given early waits for those of the calls before it.
class Responder {
 public:
  virtual ~Responder() = default;
  virtual void resolve(std::string json) = 0;  // a JSON value as text
  // The same for an answer that carries secrets: no copy of it on our side
  // leaves wiping memory.
  virtual void resolve_secret(SecretBuffer json) = 0;
  virtual void reject(std::string text) = 0;  // the page's promise rejects with this text
};

struct Invocation {
  std::string_view name;
  // The arguments object as raw JSON text. The shell wipes its copy after the
  // handler returns, since it may carry private keys and passphrases: a
  // handler that answers later takes what it needs before it returns.
  std::string_view args_json;
  App& app;
  Window& window;                        // the window that holds the calling web view
  std::unique_ptr<Responder> responder;  // a handler may move it out to answer later
};

// Returns false when the name is not one of the program's commands; the shell
// then rejects the call with "Command <name> not found".
using CommandHandler = std::function<bool(Invocation&)>;

}  // namespace tarnwick::shell
