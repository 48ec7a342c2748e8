/*
 * Writes the input and the list of edits as JSON to one temporary file and our document to
 * another, then runs a Python script on both. Its exit status decides the answer: 0 gives an empty
 * string, anything else gives what the script printed. The helpers turn each edit into a JSON
 * array led by its operation name.
 */
#include "etree_check.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace {

std::string quote(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c < 0x20) {
      char b[8];
      std::snprintf(b, sizeof b, "\\u%04x", c);
      out += b;
    } else {
      out += char(c);
    }
  }
  return out + "\"";
}

std::string list(const std::vector<int>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) out += (i ? "," : "") + std::to_string(v[i]);
  return out + "]";
}

std::string json(const Edit& e) {
  std::string p = list(e.path);
  if (e.op == "root") return "[\"root\"," + quote(e.a) + "]";
  if (e.op == "add") {
    std::string attrs = "{";
    for (size_t i = 0; i < e.attrs.size(); ++i) {
      attrs += (i ? "," : "") + quote(e.attrs[i].first) + ":" + quote(e.attrs[i].second);
    }
    attrs += "}";
    // null means no text was given, which the script can tell from an empty text.
    return "[\"add\"," + p + "," + quote(e.a) + "," + attrs + "," + (e.hasText ? quote(e.b) : "null") + "]";
  }
  if (e.op == "insert") return "[\"insert\"," + p + "," + std::to_string(e.index) + "," + quote(e.a) + "]";
  if (e.op == "remove") return "[\"remove\"," + p + "]";
  if (e.op == "set") return "[\"set\"," + p + "," + quote(e.a) + "," + quote(e.b) + "]";
  if (e.op == "import") return "[\"import\"," + p + "," + quote(e.a) + "," + list(e.sub) + "]";
  return "[" + quote(e.op) + "," + p + "," + quote(e.a) + "]";  // rename, unset, text
}

}  // namespace

std::string etreeCompare(const char* input, const std::vector<Edit>& edits, const std::string& ours) {
  char specPath[] = "/tmp/oxa_etree_spec_XXXXXX";
  char oursPath[] = "/tmp/oxa_etree_ours_XXXXXX";
  int f1 = mkstemp(specPath);
  int f2 = mkstemp(oursPath);
  if (f1 < 0 || f2 < 0) return "cannot create temporary files";
  close(f1);
  close(f2);
  {
    // These streams live in their own block so that both files are flushed and closed before the
    // script reads them.
    std::ofstream spec(specPath, std::ios::binary);
    spec << "{\"input\":" << (input != nullptr ? quote(input) : "null") << ",\"edits\":[";
    for (size_t i = 0; i < edits.size(); ++i) spec << (i ? "," : "") << json(edits[i]);
    spec << "]}";
    std::ofstream o(oursPath, std::ios::binary);
    o << ours;
  }
  // Errors are sent into the same pipe, so a Python traceback becomes part of the returned
  // description.
  std::string command = std::string("python3 '") + OXA_SOURCE_DIR + "/formats/xml/tests/etree_edits.py' " + specPath +
                        " " + oursPath + " 2>&1";
  std::string output;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return "cannot run python3";
  char buf[512];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) output.append(buf, n);
  int status = pclose(p);
  unlink(specPath);
  unlink(oursPath);
  if (status == 0) return "";
  return output.empty() ? "etree check failed" : output;
}
