/*
 * Exercises registration rules, value conversion, HTTP routing and file loading through
 * FieldbusCtrl and the free functions. Tests that build a FieldbusCtrl create a TempRoot first,
 * because its constructor already reads the protocol folder. The routing test also runs a
 * simulated platform, which answers with stored or scripted replies and records requests, so it
 * can check what was sent as well as what came back.
 */
#include "zne-core/taghub/fieldbus/fieldbus.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "sim/platform/testing.hpp"
#include "zne-core/internal/seam/testing.hpp"
#include "zne-core/taghub/helper/helper.hpp"

namespace taghub::fieldbus {
namespace {

using model::Json;

// Names all three routes, so reads, writes and tag listing go to the protocol's own paths under
// "mb" and not to the fallback URLs.
const char* kModbus =
    R"({"protocolName":"modbus","domainName":"mb","providers":["mb1"],)"
    R"("methods":{"direct-read":"read","direct-write":"write","tag-list":"tags"}})";

TEST(TaghubFieldbus, RegistrationChecksAndRegistry) {
  seam::testing::TempRoot root;
  FieldbusCtrl fb;
  ASSERT_TRUE(fb.RegisterProtocol(kModbus));
  // Has no methods and shares "mb1" with modbus, which is valid: a provider may belong to several
  // protocols.
  ASSERT_TRUE(fb.RegisterProtocol(R"({"protocolName":"other","domainName":"o","providers":["o1","mb1"]})"));
  ASSERT_TRUE(fb.RegisterProtocol(kModbus));  // again: keeps its place
  EXPECT_EQ(fb.Registry().GetProtocols(), (std::vector<std::string>{"modbus", "other"}));
  // The prefix appears once although modbus was registered twice, since each call starts from the
  // bare "mb".
  EXPECT_EQ(fb.Registry().GetProtocolDomain("modbus"), "127.0.0.1:59000/api/v1/mb");
  EXPECT_EQ(fb.Registry().GetProtocolMethod("modbus", "direct-read"), "read");
  EXPECT_EQ(fb.Registry().GetProtocolMethod("modbus", "nope"), "");

  for (const char* bad : {
           R"({"protocolName":"p","domainName":"d","providers":[]})",
           R"({"protocolName":"p","domainName":"d?x","providers":["a"]})",
           R"({"protocolName":"p","domainName":"../x","providers":["a"]})",
           R"({"protocolName":"p","domainName":"a/%2E%2e/b","providers":["a"]})",
           R"({"protocolName":"p","domainName":"a\\b","providers":["a"]})",
           R"({"protocolName":"p","domainName":"http://evil","providers":["a"]})",
           R"({"protocolName":"p","domainName":"d","providers":["a"],"methods":{"direct-read":"../../x"}})",
           R"({"protocolName":"p/q","domainName":"d","providers":["a"]})",
           R"([1])",
       })
    EXPECT_FALSE(fb.RegisterProtocol(bad)) << bad;

  // A body without the key and a name that is not registered give different errors.
  EXPECT_EQ(fb.RemoveProtocol(R"({"name":"x"})").error().message(), "delete message content error");
  EXPECT_EQ(fb.RemoveProtocol(R"({"protocolName":"x"})").error().message(), "protocol not found");
  ASSERT_TRUE(fb.RemoveProtocol(R"({"protocolName":"other"})"));
  // With "other" still present the list would be "mb1", "o1", "mb1"; duplicates are not merged.
  EXPECT_EQ(fb.GetProtocolProviders(), (std::vector<std::string>{"mb1"}));
  // These calls need no platform, since they are refused before a request is made.
  EXPECT_EQ(fb.DirectRead({"system", "s", "t"}).err->message(), "system tags are reserved, read only currently.");
  EXPECT_EQ(fb.DirectRead({"zz", "s", "t"}).err->message(), "no matched source in target provider");
  EXPECT_EQ(fb.DirectProtocolMethod(R"({"Method":"x","Data":{}})").err->message(), "invalid method for protocol");
}

TEST(TaghubFieldbus, ValueConversionBeforeAWrite) {
  struct Case {
    const char* type;
    Json in;
    std::string out;  // Marshal of the converted value, or the error
  };
  // The integer rows cover each prefix, the underscore and both limits: the uint64 maximum passes,
  // and 9223372036854775808 is one above the int64 maximum. "0x10" and "0aff" stay text under
  // "string" and "raw", and the number 12 is refused because typed values must arrive as text.
  std::vector<Case> cases = {
      {"int16", "0x10", "16"},       {"int64", "-0b101", "-5"},       {"int8", "0o17", "15"},
      {"int32", "017", "15"},        {"int", "1_000", "1000"},        {"uint64", "18446744073709551615", "18446744073709551615"},
      {"uint8", "-1", "strconv.ParseUint: parsing \"-1\": invalid syntax"},
      {"int64", "9223372036854775808", "strconv.ParseInt: parsing \"9223372036854775808\": value out of range"},
      {"double", "1.5", "1.5"},      {"boolean", "True", "true"},
      {"boolean", "yes", "strconv.ParseBool: parsing \"yes\": invalid syntax"},
      {"string", "0x10", "\"0x10\""}, {"raw", "0aff", "\"0aff\""},
      {"int16", 12, "dataValue of type int16 must be a text"},
  };
  for (auto& c : cases) {
    model::AccessData d{"p", "s", "t", 0, c.type, c.in};
    auto st = StandardizeDataValue(d);
    EXPECT_EQ(st ? core::Marshal(d.DataValue) : st.error().message(), c.out) << c.type << " " << c.in;
  }
}

TEST(TaghubFieldbus, DirectCallsThroughThePlatform) {
  seam::testing::TempRoot root;
  sim::testing::Platform platform;
  FieldbusCtrl fb;
  ASSERT_TRUE(fb.RegisterProtocol(kModbus));
  platform.put("app", "/api/v1/mb/tags", Json::array({{{"prvdName", "mb1"}, {"srcName", "s"}, {"tagName", "t"},
                                                       {"dataType", "int16"}, {"access", "rw"}}}));
  auto tags = fb.GetProtocolTags();
  ASSERT_EQ(tags.size(), 1u);
  EXPECT_EQ(tags[0].PrvdName, "mb1");

  platform.script({{"service", "app"}, {"method", "PUT"}, {"path", "/api/v1/mb/read"}, {"status", 200},
                   {"body", R"({"data":12345678901234567890})"}});
  // Drops the tag-list request made above, so the count below covers the read alone.
  platform.clearRequests();
  auto r = fb.DirectRead({"mb1", "s", "t"});
  ASSERT_FALSE(r.err) << r.err->message();
  // The number is above the int64 maximum; an exact match shows the body is handed on as text and
  // not parsed and written again.
  EXPECT_EQ(r.body, R"({"data":12345678901234567890})");
  auto seen = platform.requests("app");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "PUT");
  EXPECT_EQ(seen[0].header("authorization"), "Bearer " + platform.token("core"));
  EXPECT_EQ(Json::parse(seen[0].body)["tagName"], "t");

  // A write with its own route answers the JSON it sent; the value is converted first.
  platform.clearRequests();
  r = fb.DirectProtocolMethod(R"({"method":"direct-write","data":{"prvdName":"mb1","srcName":"s","tagName":"t","dataType":"int16","dataValue":"0x10"}})");
  ASSERT_FALSE(r.err) << r.err->message();
  EXPECT_EQ(Json::parse(r.body)["dataValue"], 16);
  EXPECT_EQ(platform.requests("app")[0].path, "/api/v1/mb/write");

  // Without routes: the platform's monitor read (names encoded) and publish,
  // which the app manager passes on to the tag hub (answered here by scripts).
  ASSERT_TRUE(fb.RegisterProtocol(R"({"protocolName":"bare","domainName":"b","providers":["b1"]})"));
  platform.clearRequests();
  platform.script({{"service", "app"}, {"path", "/api/v1/tags/*"}, {"status", 200}, {"body", "{}"}});
  // Left unescaped, the "&" would end the "tags" parameter after "t".
  r = fb.DirectRead({"b1", "s x", "t&u"});
  auto reads = platform.requests("app");
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].query, "tags=t%26u");
  r = fb.DirectWrite({"b1", "s", "t", 0, "string", "x"});
  ASSERT_FALSE(r.err);
  EXPECT_EQ(Json::parse(r.body)["dataValue"], "x");
  // Uses back() because the monitor read above is still in the recorded list.
  EXPECT_EQ(platform.requests("app").back().path, "/api/v1/tags/publish");

  // A failure's text is the answer's body.
  platform.script({{"service", "app"}, {"path", "/api/v1/mb/write"}, {"status", 500}, {"body", "100% busy"}});
  r = fb.DirectWrite({"mb1", "s", "t", 0, "string", "x"});
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->message(), "100% busy");
}

TEST(TaghubFieldbus, FileRegistrationsAndWhereTheTokenGoes) {
  seam::testing::TempRoot root;
  // The registration lies in a subfolder to show that the scan is recursive, next to an empty
  // directory that must not be read as a file.
  root.mkdirs(std::string(kProtocolFolder) + "/sub/x");
  std::ofstream(root.at(kProtocolFolder) + "/sub/a.json")
      << R"({"protocolName":"far","domainName":"10.1.2.3:8080/api","providers":["f1"]})";
  // Sorts ahead of "sub/a.json", so loading "far" proves that a parse failure does not stop the
  // loop.
  std::ofstream(root.at(kProtocolFolder) + "/broken.json") << "{";
  FieldbusCtrl fb;
  EXPECT_EQ(fb.Registry().GetProtocols(), (std::vector<std::string>{"far"}));
  EXPECT_EQ(fb.Registry().GetProtocolDomain("far"), "10.1.2.3:8080/api");  // as written
  // "127.evil.com" begins like a loopback address but is a host name, so comparing just the "127."
  // prefix would get it wrong.
  for (auto [addr, loop] : std::vector<std::pair<std::string, bool>>{{"127.0.0.1:59000/api/v1/x", true},
                                                                     {"localhost:1/x", true},
                                                                     {"127.evil.com:80/x", false},
                                                                     {"10.1.2.3:8080/api", false},
                                                                     {"[::1]:80/x", true}})
    EXPECT_EQ(helper::IsLoopbackAddress(addr), loop) << addr;
}

}  // namespace
}  // namespace taghub::fieldbus
