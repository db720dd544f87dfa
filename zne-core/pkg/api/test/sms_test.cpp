/*
 * Exercises the calls that store, fetch and delete keys and certificates in the sms service,
 * against a simulated platform. Each test makes a call and checks both sides: the value or error
 * handed back, and the method, path, query and form the platform recorded. Scripted answers
 * replace the simulated service's own for a set number of calls, so a script's "times" has to
 * match the calls that follow it. Escaping of path values is tested apart, without a platform.
 */
#include <gtest/gtest.h>

#include "sim/platform/testing.hpp"
#include "zne-core/internal/seam/testing.hpp"
#include "zne-core/pkg/api/sms.hpp"

namespace {

using Json = nlohmann::json;
const base::Context bg;

class Sms : public ::testing::Test {
 protected:
  seam::testing::TempRoot root{1.0};  // the service's 10 s limit unscaled
  sim::testing::Platform platform;
};

TEST(SmsEscape, RelativePathValues) {
  EXPECT_EQ(api::EscapePathValue("VYR device Enroll"), "VYR%20device%20Enroll");
  // A colon before the first slash would make "a:" read as a URL scheme, so "./" is put in front.
  // In "a/b:c" the slash comes first and no prefix is needed.
  EXPECT_EQ(api::EscapePathValue("a:b/c"), "./a:b/c");
  EXPECT_EQ(api::EscapePathValue("a/b:c"), "a/b:c");
  // Escaping works on bytes: the two UTF-8 bytes of the last letter become %C3%A9.
  EXPECT_EQ(api::EscapePathValue("x?y#z%\xc3\xa9"), "x%3Fy%23z%25%C3%A9");
  // "&" and "=" stay as they are, because these are the rules for a path and not for a query
  // value.
  EXPECT_EQ(api::EscapePathValue("-_.~$&+,/:;=@"), "-_.~$&+,/:;=@");
}

TEST_F(Sms, NonCoreOriginIsRefusedWithoutTraffic) {
  const char* refused = "this api requires core privileges";
  auto o = api::OriginApp;
  EXPECT_EQ(api::SecretsGetAllKeys(bg, o).error().message(), refused);
  EXPECT_EQ(api::SecretsGetAllCerts(bg, o).error().message(), refused);
  // This call returns a status, body and error text instead of a Result, so the refusal shows up
  // as a 400 with an empty body.
  auto k = api::SecretsGetKeyByID(bg, o, "k");
  EXPECT_EQ(k.status, 400);
  EXPECT_EQ(k.body, "");
  EXPECT_EQ(k.errText(), refused);
  EXPECT_EQ(api::SecretsGetCertByID(bg, o, "c").error().message(), refused);
  EXPECT_EQ(api::SecretsUploadKeyByName(bg, o, "s", "d", "n", "pem").error().message(), refused);
  EXPECT_EQ(api::SecretsUpdateKeyByName(bg, o, "s", "d", "n", "id", "pem").error().message(), refused);
  EXPECT_EQ(api::SecretsUploadCertByName(bg, o, "s", "d", "n", true, "pem").error().message(), refused);
  EXPECT_EQ(api::SecretsUpdateCertByName(bg, o, "s", "d", "n", "id", true, "pem").error().message(), refused);
  EXPECT_EQ(api::SecretsDeleteKeyByID(bg, o, "s", "d", "id").error().message(), refused);
  // An empty origin is refused like any other that is not the core one.
  EXPECT_EQ(api::SecretsDeleteCertByID(bg, "", "s", "d", "id").error().message(), refused);
  // An empty record shows that the origin is checked before anything is sent, for every call
  // above.
  EXPECT_TRUE(platform.requests("sms").empty());
}

TEST_F(Sms, UploadsUpdatesDownloadsAndTheFormTheyCarry) {
  auto key = api::SecretsUploadKeyByName(bg, api::OriginCore, "Brenvo VYR Client", "VYR device Enroll", "dev.key", "KEY1");
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(key->Name, "dev.key");
  EXPECT_FALSE(key->UUID.empty());
  auto form = platform.requests("sms", "/secrets/keys").back();
  EXPECT_EQ(form.method, "POST");
  // rfind with position 0 tests for a prefix; the boundary after it is left open.
  EXPECT_EQ(form.header("content-type").rfind("multipart/form-data; boundary=", 0), 0u);
  // Each search starts at the previous match, so the parts must appear in this order. "rootCA" is
  // sent as false even for a key.
  std::size_t at = 0;
  for (const char* part : {"name=\"sourceName\"\r\n\r\nBrenvo VYR Client\r\n", "name=\"displayName\"\r\n\r\nVYR device Enroll\r\n",
                           "name=\"name\"\r\n\r\ndev.key\r\n", "name=\"rootCA\"\r\n\r\nfalse\r\n",
                           "name=\"file\"; filename=\"dev.key\"\r\nContent-Type: application/octet-stream\r\n\r\nKEY1\r\n"}) {
    auto pos = form.body.find(part, at);
    ASSERT_NE(pos, std::string::npos) << part << " in " << form.body;
    at = pos;
  }
  auto upd = api::SecretsUpdateKeyByName(bg, api::OriginCore, "src", "disp", "dev.key", key->UUID, "KEY2");
  ASSERT_TRUE(upd);
  // An update keeps the UUID, so references held elsewhere stay valid.
  EXPECT_EQ(upd->UUID, key->UUID);
  EXPECT_EQ(platform.requests("sms").back().path, "/secrets/keys/" + key->UUID);
  auto got = api::SecretsGetKeyByID(bg, api::OriginCore, key->UUID);
  EXPECT_EQ(got.status, 200);
  // The key's text is the answer body itself, asked for with "download=true"; no JSON is
  // unwrapped.
  EXPECT_EQ(got.body, "KEY2");
  EXPECT_EQ(platform.requests("sms").back().query, "download=true");
  auto keys = api::SecretsGetAllKeys(bg, api::OriginCore);
  ASSERT_TRUE(keys);
  // Still one entry after upload and update, and it holds KEY2: the update replaced the key and
  // did not add a second one.
  ASSERT_EQ(keys->size(), 1u);
  EXPECT_EQ((*keys)[0].Pem, "KEY2");

  auto ca = api::SecretsUploadCertByName(bg, api::OriginCore, "src", "disp", "root.pem", true, "CA1");
  ASSERT_TRUE(ca);
  EXPECT_NE(platform.requests("sms").back().body.find("name=\"rootCA\"\r\n\r\ntrue\r\n"), std::string::npos);
  auto cert = api::SecretsGetCertByID(bg, api::OriginCore, ca->UUID);
  ASSERT_TRUE(cert);
  EXPECT_EQ(*cert, "CA1");
  auto missing = api::SecretsGetKeyByID(bg, api::OriginCore, "nope");
  // The service's status is passed on, so a caller can tell an unknown key from an unreachable
  // service, which gives 500 in the last test.
  EXPECT_EQ(missing.status, 404);
  EXPECT_TRUE(missing.err);
}

TEST_F(Sms, AnswerShapes) {
  platform.script({{"service", "sms"}, {"method", "GET"}, {"path", "/secrets/keys"}, {"status", 200}, {"body", R"({"data":[]})"}, {"times", 1}});
  // An empty list is a success, unlike the malformed answers below.
  auto empty = api::SecretsGetAllKeys(bg, api::OriginCore);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // "data" as null, as an object or absent is an error, not an empty list. Each script serves two
  // calls, one for keys and one for certificates, and is spent before the next body is scripted.
  for (const char* body : {R"({"data":null})", R"({"data":{}})", R"({"x":1})"}) {
    platform.script({{"service", "sms"}, {"method", "GET"}, {"status", 200}, {"body", body}, {"times", 2}});
    EXPECT_EQ(api::SecretsGetAllKeys(bg, api::OriginCore).error().message(), "invalid keys response from sms") << body;
    EXPECT_EQ(api::SecretsGetAllCerts(bg, api::OriginCore).error().message(), "invalid certs response from sms") << body;
  }
  platform.script({{"service", "sms"}, {"method", "GET"}, {"status", 404}, {"body", "no such"}, {"times", 1}});
  EXPECT_EQ(api::SecretsGetAllCerts(bg, api::OriginCore).error().message(), "no such");

  // Two certificates with the uploaded name: the first is taken.
  platform.script({{"service", "sms"}, {"method", "POST"}, {"status", 201}, {"times", 2},
                   {"body", R"({"data":[{"uuid":"u0","name":"other"},{"uuid":"u1","name":"dev.crt"},{"uuid":"u2","name":"dev.crt"}]})"}});
  auto first = api::SecretsUploadCertByName(bg, api::OriginCore, "s", "d", "dev.crt", false, "C");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->UUID, "u1");
  // Uses the second of the two scripted answers. A 201 alone is not enough: the uploaded name must
  // be in the returned list, or the upload is reported as failed.
  EXPECT_EQ(api::SecretsUploadCertByName(bg, api::OriginCore, "s", "d", "gone.crt", false, "C").error().message(),
            "invalid certs response from sms (not found)");
  platform.script({{"service", "sms"}, {"method", "POST"}, {"status", 200}, {"body", R"({"data":{"uuid":1}})"}, {"times", 1}});
  EXPECT_EQ(api::SecretsUploadKeyByName(bg, api::OriginCore, "s", "d", "k", "K").error().message(),
            "invalid keys response from sms");
  // A 400 is unwrapped as in the other api calls: "invalid input, err: bad pem" becomes "bad pem".
  platform.script({{"service", "sms"}, {"method", "POST"}, {"status", 400},
                   {"body", R"({"error":{"code":400,"message":"invalid input, err: bad pem"}})"}, {"times", 1}});
  EXPECT_EQ(api::SecretsUploadKeyByName(bg, api::OriginCore, "s", "d", "k", "K").error().message(), "bad pem");

  // A certificate answer without content counts as success with an empty text, so callers that
  // need a certificate must check for "".
  platform.script({{"service", "sms"}, {"method", "GET"}, {"status", 200}, {"body", R"({"data":{}})"}, {"times", 1}});
  auto noContent = api::SecretsGetCertByID(bg, api::OriginCore, "x");
  ASSERT_TRUE(noContent);
  EXPECT_EQ(*noContent, "");
}

TEST_F(Sms, DeletesEscapeTheQueryAndSucceedOnlyOn200) {
  auto key = api::SecretsUploadKeyByName(bg, api::OriginCore, "s", "d", "k", "K");
  ASSERT_TRUE(key) << key.error().message();
  ASSERT_TRUE(api::SecretsDeleteKeyByID(bg, api::OriginCore, "a:b", "VYR device Enroll", key->UUID));
  auto del = platform.requests("sms").back();
  EXPECT_EQ(del.method, "DELETE");
  EXPECT_EQ(del.path, "/secrets/keys/" + key->UUID);
  // Both values go through the path escaping, so "a:b" arrives as "./a:b" and blanks as %20, not
  // as "+".
  EXPECT_EQ(del.query, "sourceName=./a:b&displayName=VYR%20device%20Enroll");

  // Even a 204 counts as a failure. Its empty body leaves the message empty too, so callers must
  // test the result and not the text.
  platform.script({{"service", "sms"}, {"method", "DELETE"}, {"status", 204}, {"times", 1}});
  auto r204 = api::SecretsDeleteCertByID(bg, api::OriginCore, "s", "d", "c1");
  ASSERT_FALSE(r204);
  EXPECT_EQ(r204.error().message(), "");
  // The script was spent by the call before, so the platform itself answers for the unknown id.
  auto r404 = api::SecretsDeleteCertByID(bg, api::OriginCore, "s", "d", "c1");
  ASSERT_FALSE(r404);
  EXPECT_NE(r404.error().message().find("secret not found"), std::string::npos);

  // Last step, since later calls get no answer. The delete must then carry a text of its own, and
  // the download reports 500.
  platform.stop();
  auto down = api::SecretsDeleteKeyByID(bg, api::OriginCore, "s", "d", "x");
  ASSERT_FALSE(down);
  EXPECT_NE(down.error().message(), "");
  auto dl = api::SecretsGetKeyByID(bg, api::OriginCore, "x");
  EXPECT_EQ(dl.status, 500);
  EXPECT_TRUE(dl.err);
}

}  // namespace
