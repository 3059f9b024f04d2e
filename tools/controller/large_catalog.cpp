/*
 * Builds catalogs of copies of the demo nodes and sizes their serialised answer. largestCatalog
 * adds one copy at a time, counting its serialised size plus a separating comma against the byte
 * budget, and stops before the first copy that would exceed it. The result is therefore an exact
 * prefix of what manyNodes would make.
 */
#include "tools/controller/large_catalog.h"

#include <string>

#include <boost/json/serialize.hpp>

namespace velt::tools {

namespace {

// Index modulo the demo size picks the original, which is copied by value. With the six demo
// nodes, index 7 copies "sg-01" as "sg-01-7".
json::object copyOf(const json::array& demo, std::size_t index) {
  auto node = demo[index % demo.size()].as_object();
  node["id"] = std::string(node["id"].as_string()) + "-" + std::to_string(index);
  node["name"] = std::string(node["name"].as_string()) + " " + std::to_string(index);
  return node;
}

// `{"items":[` and `]}` around the items, which commas separate.
constexpr std::size_t answerFrame = 12;

}  // namespace

json::array manyNodes(const json::array& demo, std::size_t count) {
  json::array nodes;
  if (demo.empty()) return nodes;
  nodes.reserve(count);
  for (std::size_t i = 0; i < count; ++i) nodes.push_back(copyOf(demo, i));
  return nodes;
}

std::size_t catalogAnswerBytes(const json::array& nodes) {
  return json::serialize(json::object{{"items", nodes}}).size();
}

json::array largestCatalog(const json::array& demo, std::size_t answerBytes) {
  json::array nodes;
  if (demo.empty() || answerBytes < answerFrame) return nodes;
  std::size_t used = answerFrame;
  for (std::size_t i = 0;; ++i) {
    auto node = copyOf(demo, i);
    // A comma precedes every item but the first. The 12 frame bytes are the characters of
    // {"items":[]}, so an answer at exactly the budget is still accepted.
    const std::size_t more = json::serialize(node).size() + (i > 0 ? 1 : 0);
    if (used + more > answerBytes) return nodes;
    used += more;
    nodes.push_back(std::move(node));
  }
}

}  // namespace velt::tools
