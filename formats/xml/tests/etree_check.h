// Test support: edits described once, applied by the test to our document and by
// Python's xml.etree (etree_edits.py) to its own tree, and the two results compared
// through ElementTree's canonical form.
#pragma once

#include <string>
#include <utility>
#include <vector>

struct Edit {
  std::string op;              // root, add, insert, remove, rename, set, unset, text, import
  std::vector<int> path;       // element-child indices from the root
  std::string a;               // name, attribute name, text or other document's XML
  std::string b;               // text of add, value of set
  bool hasText = false;        // add: b is the new element's text
  int index = 0;               // insert: element-child position
  std::vector<std::pair<std::string, std::string>> attrs;  // add
  std::vector<int> sub;        // import: path in the other document
};

// Empty when etree, applying the edits to the input (none: the first edit is "root"),
// builds the same tree as the text we wrote; else a description of the difference.
std::string etreeCompare(const char* input, const std::vector<Edit>& edits, const std::string& ours);
