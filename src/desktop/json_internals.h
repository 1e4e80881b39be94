#pragma once
// The wiping JSON reader and writer reach into the JSON library's internals:
// which buffers its lexer keeps a token in, its parser and serializer classes,
// and where each copies string bytes. None of that is public interface; a new
// release may keep a secret in a buffer nobody wipes, which tests that count
// the buffers they know of need not notice. Build only against the release
// checked here (Debian 12's); on a new one, read its lexer, parser and
// serializer again first.

#include <nlohmann/json.hpp>

static_assert(NLOHMANN_JSON_VERSION_MAJOR == 3 && NLOHMANN_JSON_VERSION_MINOR == 11 && NLOHMANN_JSON_VERSION_PATCH == 2,
              "the wiping JSON reader and writer rely on this JSON library release's internals: recheck them");
