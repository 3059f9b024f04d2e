// The largest catalog: the most copies of the demo nodes whose answer fits
// a byte limit, and with the client's limit one the client itself takes
// while one copy more is refused.

#include "tools/controller/large_catalog.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "app/api/controller_api.h"
#include "tests/support/controller_fixture.h"
#include "tests/support/test_loop.h"

namespace velt::tools {
namespace {

// Each limit is checked three ways: the result must be the same prefix manyNodes builds for that
// count, it must fit unless empty, and one copy more must not fit. A limit too small for even one
// copy may give an empty list, so only the one-more check applies then.
TEST(LargeCatalogTest, TheMostCopiesThatFitTheLimit) {
  const auto demo = demoFixture().nodes;
  for (const std::size_t limit : {std::size_t{0}, std::size_t{12}, std::size_t{500}, std::size_t{4096},
                                  std::size_t{100'000}}) {
    const auto nodes = largestCatalog(demo, limit);
    SCOPED_TRACE("limit " + std::to_string(limit) + ", " + std::to_string(nodes.size()) + " nodes");
    EXPECT_EQ(nodes, manyNodes(demo, nodes.size()));
    if (!nodes.empty()) {
      EXPECT_LE(catalogAnswerBytes(nodes), limit);
    }
    EXPECT_GT(catalogAnswerBytes(manyNodes(demo, nodes.size() + 1)), limit);
  }
}

// Forty copies are enough to reuse the demo nodes several times, so each id and name must carry
// the copy's index to stay distinct.
TEST(LargeCatalogTest, CopiesHaveIdsAndNamesOfTheirOwn) {
  const auto nodes = manyNodes(demoFixture().nodes, 40);
  std::set<std::string> ids;
  std::set<std::string> names;
  for (const auto& node : nodes) {
    ids.emplace(node.at("id").as_string());
    names.emplace(node.at("name").as_string());
  }
  EXPECT_EQ(ids.size(), 40u);
  EXPECT_EQ(names.size(), 40u);
  // Copy 7 takes its base id and name from demo node 1 and appends its index. It keeps that node's
  // other members, such as server_traffic, unchanged.
  EXPECT_EQ(nodes[7].at("id").as_string(), "sg-01-7");
  EXPECT_EQ(nodes[7].at("name").as_string(), "新加坡 01 7");
  EXPECT_EQ(nodes[7].at("server_traffic"), demoFixture().nodes[1].at("server_traffic"));
}

TEST(LargeCatalogTest, TheClientTakesTheLargestAndRefusesOneMore) {
  test::TestLoop loop;
  test::ControllerFixture server;
  const auto demo = server.controller().fixture().nodes;
  // The client's own answer cap is the limit, so this is the largest list the client should
  // accept. More than a thousand copies make sure it is a real stress case.
  const auto largest = largestCatalog(demo, ControllerApi::maxAnswerBytes);
  ASSERT_GT(largest.size(), 1000u);

  server.controller().fixture().nodes = largest;
  auto api = server.api();
  loop.run(test::ControllerFixture::signIn(api));
  const auto nodes = loop.run(api->catalog());
  ASSERT_EQ(nodes.size(), largest.size());
  EXPECT_EQ(nodes.back().id, std::string(largest.back().at("id").as_string()));

  // One copy past the largest pushes the answer over maxAnswerBytes. The client must fail with its
  // over-size message instead of returning a list.
  server.controller().fixture().nodes = manyNodes(demo, largest.size() + 1);
  EXPECT_EQ(test::apiFailureOf(loop, api->catalog()).message(), "管理端响应超过允许大小");
}

}  // namespace
}  // namespace velt::tools
