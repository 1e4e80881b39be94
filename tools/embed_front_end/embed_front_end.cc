// Build-time generator: reads a front-end build output folder and writes a C++
// source that holds every file as one Brotli stream, the CSP hash sources of
// the scripts and of each page's inline scripts and styles, and a perfect
// hash over the paths. The program then carries its front end inside the
// executable and reads nothing from disk at run time.
//
//   embed_front_end <dist folder> <output .cc>

#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "shell/embedded_front_end.h"
#include "tools/embed_front_end/html_inline.h"
#include "tools/embed_front_end/perfect_hash.h"
#include "tools/embed_front_end/source_writer.h"

namespace fs = std::filesystem;
using tarnwick::shell::CspDirectiveKind;

namespace {

struct File {
  std::string path;  // "/" + relative path
  std::string bytes;
  std::string brotli;
};

struct HashSource {
  CspDirectiveKind kind;
  std::string source;
};

[[noreturn]] void die(const std::string& text) {
  std::cerr << "embed_front_end: " << text << "\n";
  std::exit(1);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) die("cannot read " + path.string());
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string brotli_compress(const std::string& bytes) {
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()), '\0');
  if (out.empty()) out.resize(16);  // the bound is 0 only for absurd sizes
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                             reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    die("Brotli compression failed");
  }
  out.resize(size);
  return out;
}

std::string sha256_source(std::string_view bytes) {
  std::uint8_t digest[32];
  unsigned int length = 0;
  if (!EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) || length != 32) {
    die("SHA-256 failed");
  }
  return "'sha256-" + tarnwick::base64_encode(tarnwick::ByteView(digest, 32)) + "'";
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::string kind_name(CspDirectiveKind kind) {
  return kind == CspDirectiveKind::kScript ? "CspDirectiveKind::kScript" : "CspDirectiveKind::kStyle";
}

void write_sources(SourceWriter& out, const std::string& name, const std::vector<HashSource>& sources) {
  out.line("constexpr EmbeddedHashSource " + name + "[] = {");
  for (const auto& s : sources) {
    out.line("    {" + kind_name(s.kind) + ", " + c_string_literal(s.source) + "},");
  }
  out.line("};");
}

std::string span_of(const std::string& name, bool empty, const std::string& type) {
  return empty ? "std::span<const " + type + ">()" : "std::span<const " + type + ">(" + name + ")";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) die("usage: embed_front_end <dist folder> <output .cc>");
  const fs::path dist = argv[1];
  const fs::path output = argv[2];
  if (!fs::is_directory(dist)) die("not a folder: " + dist.string());

  std::vector<File> files;
  for (const auto& entry : fs::recursive_directory_iterator(dist)) {
    if (!entry.is_regular_file()) continue;
    File file;
    file.path = "/" + fs::relative(entry.path(), dist).generic_string();
    file.bytes = read_file(entry.path());
    files.push_back(std::move(file));
  }
  std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.path < b.path; });
  if (std::none_of(files.begin(), files.end(), [](const File& f) { return f.path == "/index.html"; })) {
    die(dist.string() + " has no index.html");
  }

  std::vector<HashSource> script_hashes;
  std::vector<std::pair<std::string, std::vector<HashSource>>> pages;
  for (auto& file : files) {
    file.brotli = brotli_compress(file.bytes);
    if (ends_with(file.path, ".js")) {
      script_hashes.push_back({CspDirectiveKind::kScript, sha256_source(file.bytes)});
    }
    if (ends_with(file.path, ".html") || ends_with(file.path, ".htm")) {
      std::vector<HashSource> own;
      for (const auto& element : find_inline_elements(file.bytes)) {
        own.push_back(
            {element.script ? CspDirectiveKind::kScript : CspDirectiveKind::kStyle, sha256_source(element.content)});
      }
      pages.emplace_back(file.path, std::move(own));
    }
  }
  std::sort(script_hashes.begin(), script_hashes.end(),
            [](const HashSource& a, const HashSource& b) { return a.source < b.source; });
  std::vector<std::string> paths;
  for (const auto& file : files) paths.push_back(file.path);
  const PerfectHash hash = build_perfect_hash(paths);

  SourceWriter out;
  out.line("// Generated by tools/embed_front_end from " + dist.generic_string() + ". Do not edit.");
  out.line("#include \"shell/embedded_front_end.h\"");
  out.line("");
  out.line("namespace tarnwick::shell {");
  out.line("namespace {");
  out.line("");
  for (std::size_t i = 0; i < files.size(); ++i) {
    out.line("// " + files[i].path + ": " + std::to_string(files[i].bytes.size()) + " bytes");
    out.byte_array("kFile" + std::to_string(i), files[i].brotli);
  }
  out.line("constexpr EmbeddedEntry kEntries[] = {");
  for (std::size_t i = 0; i < files.size(); ++i) {
    out.line("    {" + c_string_literal(files[i].path) + ", ByteView(kFile" + std::to_string(i) + ", " +
             std::to_string(files[i].brotli.size()) + ")},");
  }
  out.line("};");
  out.number_array("kBuckets", hash.buckets);
  out.number_array("kSlots", hash.slots);
  if (!script_hashes.empty()) write_sources(out, "kScriptHashes", script_hashes);
  for (std::size_t p = 0; p < pages.size(); ++p) {
    if (!pages[p].second.empty()) write_sources(out, "kPage" + std::to_string(p), pages[p].second);
  }
  if (!pages.empty()) {
    out.line("constexpr EmbeddedPageHashes kPages[] = {");
    for (std::size_t p = 0; p < pages.size(); ++p) {
      out.line("    {" + c_string_literal(pages[p].first) + ", " +
               span_of("kPage" + std::to_string(p), pages[p].second.empty(), "EmbeddedHashSource") + "},");
    }
    out.line("};");
  }
  out.line("");
  out.line("}  // namespace");
  out.line("");
  out.line("std::shared_ptr<const EmbeddedFiles> embedded_front_end() {");
  out.line("  static const std::shared_ptr<const EmbeddedFiles> files = make_embedded_files(EmbeddedTables{");
  out.line("      kEntries, kBuckets, kSlots, " +
           span_of("kScriptHashes", script_hashes.empty(), "EmbeddedHashSource") + ", " +
           span_of("kPages", pages.empty(), "EmbeddedPageHashes") + "});");
  out.line("  return files;");
  out.line("}");
  out.line("");
  out.line("}  // namespace tarnwick::shell");

  if (!out.write_if_changed(output)) die("cannot write " + output.string());
  return 0;
}
