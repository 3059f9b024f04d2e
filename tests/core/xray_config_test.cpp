/*
 * Checks the proxy-core document that xrayConfig builds from a ProxyProfile, first as the whole
 * compact text and then one subtree at a time. Each test copies the base profile from plainProfile
 * and changes one or two fields, so every expected string differs from the baseline only where
 * that field shows. streamOf reaches the single proxy outbound's streamSettings, and keysOf reads
 * member order. The last test calls addMeasurementRouting on a built document and checks where
 * routing lands and which rules it holds, taking their hosts from build settings.
 */
#include "app/core/xray_config.h"

#include <string>
#include <vector>

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "velt/build_settings.h"

namespace velt {
namespace {

// The plainest profile: no flow, no short id, no header disguise, no ML-DSA key.
ProxyProfile plainProfile() {
  // The expected strings below repeat these values byte for byte. Flow and short id are left at
  // their defaults, which the documents render as "", so any change here has to be made in every
  // expected string too.
  ProxyProfile profile;
  profile.nodeId = "node-7";
  profile.deviceId = "device-1";
  profile.port = 443;
  profile.host = "203.0.113.7";
  profile.serverName = "www.example.com";
  profile.publicKey = "9VScNe2op9Xc249RXIpxG8Hb6XhmVDnPZOzgqaSd7Sc";
  profile.uuid = "2f1c6c4e-8d3b-4b7a-9c1e-5a6f7d8e9f00";
  profile.fingerprint = "chrome";
  profile.headerType = "none";
  profile.revision = "12";
  return profile;
}

// Keys come out in the object's own iteration order, which boost::json keeps as insertion order.
// Comparing the result with a vector therefore checks order as well as presence.
std::vector<std::string> keysOf(const json::object& object) {
  std::vector<std::string> keys;
  for (const auto& member : object) {
    keys.emplace_back(member.key());
  }
  return keys;
}

const json::object& streamOf(const json::object& document) {
  // Each at() throws on a missing key or index, and as_array/as_object throw on the wrong kind. A
  // document of the wrong shape fails the test with an exception instead of reading something
  // else.
  return document.at("outbounds").as_array().at(0).at("streamSettings").as_object();
}

TEST(XrayConfig, BuildsTheConnectionDocumentExactly) {
  // The whole compact encoding is compared, so member order and every default are pinned at once.
  // That includes the empty flow and shortId and the blackhole outbound after the proxy. The two
  // ports become the HTTP and SOCKS listeners on loopback, in that order.
  const json::object document = xrayConfig(plainProfile(), connectionInbounds(18080, 18081), "eth0");
  EXPECT_EQ(encodeCompact(document),
            R"({"log":{"loglevel":"warning","access":"none"},)"
            R"("inbounds":[{"tag":"local-http","listen":"127.0.0.1","port":18080,"protocol":"http"},)"
            R"({"tag":"local-socks","listen":"127.0.0.1","port":18081,"protocol":"socks"}],)"
            R"("outbounds":[{"tag":"proxy","protocol":"vless","settings":{"vnext":[)"
            R"({"address":"203.0.113.7","port":443,"users":[)"
            R"({"id":"2f1c6c4e-8d3b-4b7a-9c1e-5a6f7d8e9f00","encryption":"none","flow":""}]}]},)"
            R"("streamSettings":{"network":"raw","security":"reality","sockopt":{"interface":"eth0"},)"
            R"("rawSettings":{"header":{"type":"none"}},)"
            R"("realitySettings":{"fingerprint":"chrome","serverName":"www.example.com",)"
            R"("password":"9VScNe2op9Xc249RXIpxG8Hb6XhmVDnPZOzgqaSd7Sc","shortId":""}}},)"
            R"({"tag":"blocked","protocol":"blackhole"}]})");
}

TEST(XrayConfig, DisguisesTheHeaderOnlyForExactlyHttp) {
  const std::pair<const char*, const char*> cases[] = {
      {"none", R"({"header":{"type":"none"}})"},
      {"http", R"({"header":{"type":"http","request":{"version":"1.1","method":"GET","path":["/"],)"
               R"("headers":{"Host":[""]}}}})"},
      {"HTTP", R"({"header":{"type":"HTTP"}})"},
  };
  // The three rows show that the disguise depends on exact, case-sensitive equality. "http" gains
  // a GET request for "/" with an empty Host, while "HTTP" is written back as a bare type with no
  // request.
  for (const auto& [headerType, rawSettings] : cases) {
    ProxyProfile profile = plainProfile();
    profile.headerType = headerType;
    // An empty inbound list is enough, since only streamSettings is read.
    const json::object document = xrayConfig(profile, {}, "eth0");
    EXPECT_EQ(json::serialize(streamOf(document).at("rawSettings")), rawSettings) << headerType;
  }
}

TEST(XrayConfig, PassesFlowShortIdAndMldsaKeyThrough) {
  ProxyProfile profile = plainProfile();
  profile.flow = "xtls-rprx-vision";
  profile.shortId = "0123456789abcdef";
  profile.mldsaVerify = "bWxkc2Eta2V5";
  const json::object document = xrayConfig(profile, {}, "wlp2s0");

  // vnext[0] is the single server entry, and its users array carries the profile's flow unchanged.
  const json::value& server = document.at("outbounds").at(0).at("settings").at("vnext").at(0);
  EXPECT_EQ(json::serialize(server.at("users")),
            R"([{"id":"2f1c6c4e-8d3b-4b7a-9c1e-5a6f7d8e9f00","encryption":"none","flow":"xtls-rprx-vision"}])");
  // mldsa65Verify comes after shortId, and only here, where the profile has an ML-DSA key. The
  // plain profile's document in the first test has no such member.
  EXPECT_EQ(json::serialize(streamOf(document).at("realitySettings")),
            R"({"fingerprint":"chrome","serverName":"www.example.com",)"
            R"("password":"9VScNe2op9Xc249RXIpxG8Hb6XhmVDnPZOzgqaSd7Sc","shortId":"0123456789abcdef",)"
            R"("mldsa65Verify":"bWxkc2Eta2V5"})");
  // The interface argument reaches sockopt as given. It is a different name here than in the other
  // tests.
  EXPECT_EQ(json::serialize(streamOf(document).at("sockopt")), R"({"interface":"wlp2s0"})");
}

TEST(XrayConfig, WritesBothKeysUnpaddedHoweverTheGrantPaddedThem) {
  const std::string expected = R"({"fingerprint":"chrome","serverName":"www.example.com",)"
                               R"("password":"9VScNe2op9Xc249RXIpxG8Hb6XhmVDnPZOzgqaSd7Sc","shortId":"",)"
                               R"("mldsa65Verify":"bWxkc2Eta2V5MQ"})";
  // Each key appears once without base64 padding and once with it: one '=' after the 43-character
  // public key, and '==' after the ML-DSA key. Both rows must give the same realitySettings, so
  // padding is dropped before either key is written.
  const std::pair<const char*, const char*> keys[] = {
      {"9VScNe2op9Xc249RXIpxG8Hb6XhmVDnPZOzgqaSd7Sc", "bWxkc2Eta2V5MQ"},
      {"9VScNe2op9Xc249RXIpxG8Hb6XhmVDnPZOzgqaSd7Sc=", "bWxkc2Eta2V5MQ=="},
  };
  for (const auto& [publicKey, mldsaVerify] : keys) {
    ProxyProfile profile = plainProfile();
    profile.publicKey = publicKey;
    profile.mldsaVerify = mldsaVerify;
    EXPECT_EQ(json::serialize(streamOf(xrayConfig(profile, {}, "eth0")).at("realitySettings")), expected) << publicKey;
  }
}

TEST(XrayConfig, MeasurementDocumentEndsWithItsRouting) {
  // measurementInbound(20443) stands in place of the connection inbounds and gives one mixed
  // listener tagged node-measurement on loopback.
  json::object document = xrayConfig(plainProfile(), json::array{measurementInbound(20443)}, "eth0");
  // addMeasurementRouting changes the document in place and adds routing after the existing
  // members, which is why keysOf expects it last.
  addMeasurementRouting(document);

  EXPECT_EQ(keysOf(document), (std::vector<std::string>{"log", "inbounds", "outbounds", "routing"}));
  EXPECT_EQ(json::serialize(document.at("inbounds")),
            R"([{"tag":"node-measurement","listen":"127.0.0.1","port":20443,"protocol":"mixed"}])");
  // TCP to port 443 of the three build-time hosts goes to the proxy outbound. The second rule
  // sends anything else arriving on node-measurement to the blackhole outbound.
  const std::string expectedRouting = std::string{R"({"domainStrategy":"AsIs","rules":[{"domain":["full:)"} +
                                      build::traceHost + R"(","full:)" + build::latencyHost + R"(","full:)" +
                                      build::downloadHost +
                                      R"("],"network":"tcp","port":"443","outboundTag":"proxy"},)"
                                      R"({"inboundTag":["node-measurement"],"outboundTag":"blocked"}]})";
  EXPECT_EQ(json::serialize(document.at("routing")), expectedRouting);
}

}  // namespace
}  // namespace velt
