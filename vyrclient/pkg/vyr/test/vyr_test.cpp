// The service object: settings files, certificates, start with the OpenVPN
// client, the enable switch and deleteThing.
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "vyrclient/pkg/vyr/openvpn/test/fixture.hpp"

#include "vyrclient/internal/util/settings.hpp"
#include "vyrclient/internal/zentrel/certmgmt/certmgmt.hpp"
#include "vyrclient/pkg/vyr/cert/cert.hpp"
#include "vyrclient/pkg/vyr/vyr.hpp"
#include "zne-core/internal/seam/watchdog.hpp"

namespace {

using namespace ovpntest;
using Env = plugintest::PlatformEnv;

// Input for makeCert. An empty org leaves the O entry out of the subject, which is how the "no
// organisation" case is built; cn is added even when empty.
struct CertSpec {
  std::string org = "Brenvo";
  std::string cn = "device-0001";
  std::vector<std::string> signatures;  // personal-signature attribute values, in order
};

// A self-signed certificate and its key, both PEM.
std::pair<std::string, std::string> makeCert(const CertSpec& spec) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  // X.509 counts versions from zero, so 2 stands for version 3.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  // Fixed dates let the tests compare formatted text. Day, hour, minute and second are single
  // digits here, so the padding shows: this one is expected back as "Mar  5, 2024 07:04:09", with
  // two spaces before the 5.
  ASN1_TIME_set_string(X509_getm_notBefore(x), "20240305070409Z");
  ASN1_TIME_set_string(X509_getm_notAfter(x), "20341231235959Z");
  // The returned name belongs to the certificate: entries added to it change the subject in place,
  // and it is not freed on its own.
  X509_NAME* name = X509_get_subject_name(x);
  auto add = [&](const char* field, const std::string& v) {
    // Length -1 makes OpenSSL measure the string itself, and position -1 with set 0 appends a
    // separate entry. Repeated signature values therefore stay distinct and in order, which the
    // "last signature wins" case depends on.
    X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(v.c_str()), -1, -1, 0);
  };
  if (!spec.org.empty()) add("O", spec.org);
  add("CN", spec.cn);
  for (const auto& s : spec.signatures) add(cert::PersonalSignatureOID, s);
  // The issuer is a copy of the subject, so this must follow the last add; it makes issuerCN equal
  // to cn.
  X509_set_issuer_name(x, name);
  X509_set_pubkey(x, key);
  // The signature covers the fields set above, so signing comes after them.
  X509_sign(x, key, EVP_sha256());
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  char* p = nullptr;
  std::string crt(p, static_cast<std::size_t>(BIO_get_mem_data(b, &p)));
  crt.assign(p, static_cast<std::size_t>(BIO_get_mem_data(b, &p)));
  BIO_free(b);
  b = BIO_new(BIO_s_mem());
  // With no cipher and no password the key is written as unencrypted PEM.
  PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::string k(p, 0);
  k.assign(p, static_cast<std::size_t>(BIO_get_mem_data(b, &p)));
  BIO_free(b);
  X509_free(x);
  EVP_PKEY_free(key);
  return {crt, k};
}

// Fixture for the tests that build a vyr::Vyr. They seed record files under certDir and ovpnBase
// first, since the constructor loads the settings record, and then look at both the object and the
// files it wrote.
class Service : public ::testing::Test {
 protected:
  void SetUp() override {
    Env::fresh();
    // The cloud's production hosts are never called from a test: they go to
    // a closed loopback port.
    const char* had = std::getenv("VYR_ORIGINS");
    // Mappings already in the environment are kept, and a host is appended just when the text does
    // not mention it. The comma is left out for the first entry of an empty list, giving "a=x" and
    // then "a=x,b=x".
    std::string origins = had ? had : "";
    for (const char* host : {"https://api.vyr.brenvo.com", "https://qov.vyr.brenvo.com", "https://api.stage.vyr.brenvo.com",
                             "https://qov.stage.vyr.brenvo.com", "https://api.dev.vyr.brenvo.com",
                             "https://qov.dev.vyr.brenvo.com"})
      if (origins.find(host) == std::string::npos) origins += std::string(origins.empty() ? "" : ",") + host + "=https://127.0.0.1:9";
    setenv("VYR_ORIGINS", origins.c_str(), 1);
    // The same folder that Vyr::certFolder() returns, so a file written here is what loadConf
    // finds.
    certDir = seam::path(vyr::CertFolder);
    // Must match the path the Vyr constructor hands to openvpn::New.
    ovpnBase = util::GetCloudSetting().ConfigFolderPath + "/openvpn";
  }
  // Stores an enrolment pair in the secret store and returns a record that points at it.
  conf::Setting enrolled(bool enable) {
    // The signature carries the model name "ZN-1", which shows up later in certificateInfo once
    // the certificate has been inspected.
    auto [crt, key] = makeCert({.signatures = {R"({"model_name":"ZN-1","mac":"00:11:22:33:44:55","serial_number":"S1"})"}});
    // The display name is the one resetX509s deletes under, so the delete test can expect this
    // certificate to be gone.
    auto ids = certmgmt::ImportCert({.DisplayName = "VYR device Enroll", .SourceName = "Brenvo VYR Client",
                                     .CertName = "enroll.crt", .CertPem = crt, .KeyName = "enroll.key", .KeyPem = key});
    // EXPECT and not ASSERT: a fatal assertion returns void, which a function that returns a
    // Setting cannot do.
    EXPECT_TRUE(ids) << ids.error().message();
    auto s = conf::Default();
    s.connection.enable = enable;
    // File names are set along with the IDs because checkConfCerts compares the two: a name
    // without a stored secret resets the record, and a secret without a name fills the names in.
    s.certificates.caCertFile = "enroll.crt";
    s.certificates.caPkFile = "enroll.key";
    if (!ids) return s;  // the failure is reported above; the record points at nothing
    s.certificates.caCertID = ids->CertID;
    s.certificates.caPkID = ids->KeyID;
    return s;
  }
  // Writes the OpenVPN settings and a minimal profile file under the name they refer to. Where the
  // Vyr exists already, the caller also sets the profile on the manager.
  void writeOvpnConfig(bool enable, const std::string& profile) {
    writeFile(fs::path(ovpnBase) / "configuration.json",
              nlohmann::json{{"enable", enable}, {"profile", profile}}.dump());
    writeFile(fs::path(ovpnBase) / "conf.d" / profile, "client\ndev tun\nremote 127.0.0.1 1194\n");
  }
  // Reads the record back from disk and not from v.setting(), so a test sees what saveConf really
  // wrote.
  conf::Setting onDisk(const char* file = "vyr.json") {
    conf::Setting s;
    EXPECT_TRUE(conf::Decode(readText(fs::path(certDir) / file), s));
    return s;
  }
  Fakes fakes;
  std::string certDir, ovpnBase;
};

// With neither vyrv2.json nor vyr.json present, loadConf writes the default record to vyr.json.
TEST_F(Service, FirstStartWritesTheDefaultRecord) {
  // No worker is passed here; deleteThing checks for null before it uses one.
  vyr::Vyr v(nullptr);
  EXPECT_EQ(readText(fs::path(certDir) / "vyr.json"), conf::Text(conf::Default()));
  EXPECT_EQ(modeOf(certDir), 0700u);
  auto info = v.GetInfo();
  EXPECT_EQ(info->Name, "vyr");
  EXPECT_EQ(info->DisplayName, "VYR App");
  EXPECT_EQ(info->ConnectionID, std::vector<std::string>{"vyr-1"});
  EXPECT_EQ(info->Path, "/api/v1/vyr");
  EXPECT_FALSE(info->Enable);
  // Neither side enabled: start only makes both ready.
  ASSERT_TRUE(v.Start());
  // Start took its early return, which raises the ready flag on both sides without starting
  // either.
  EXPECT_TRUE(v.setting().ready);
  EXPECT_TRUE(v.ovpn()->manager->GetReady());
}

// The values sit just past limits where a careless conversion would wrap: -2147483649 is one below
// the 32-bit minimum, 9223372036854775808 one above the signed 64-bit maximum, and
// 18446744073709551615 the unsigned 64-bit maximum.
TEST(SettingsRecord, NumbersTheRecordCannotHoldAreRefused) {
  // Out of range, then not an integer at all: an error naming the member, never an exception.
  for (const char* n : {"99999999999", "-2147483649", "18446744073709551615", "9223372036854775808", "\"42\"", "true",
                        "4.5", "[1]", "{}"}) {
    conf::Setting s;
    s.connection.retryDelaySec = 7;
    // The value is spliced in as raw JSON, so "\"42\"" arrives as a string and true as a boolean,
    // not as text to be converted.
    auto r = conf::Decode(std::string(R"({"connection":{"retryDelaySec":)") + n + "}}", s);
    ASSERT_FALSE(r) << n;
    EXPECT_NE(r.error().message().find("\"retryDelaySec\" of Setting"), std::string::npos) << r.error().message();
  }
  // The largest 32-bit value is still accepted, so the range check is not off by one at the top.
  conf::Setting s;
  ASSERT_TRUE(conf::Decode(R"({"connection":{"retryDelaySec":2147483647}})", s));
  EXPECT_EQ(s.connection.retryDelaySec, 2147483647);
}

// Three stages that build on the same folder. The inner scopes destroy one Vyr before the files
// for the next are laid out.
TEST_F(Service, SettingsFilesAtLoad) {
  // An older release's file without a type: loaded as "saas" and saved so.
  writeFile(fs::path(certDir) / "vyr.json",
            R"({"ready":true,"connection":{"enable":false,"retryDelaySec":7,"qovTarget":"stage"},"connectionStatus":{"status":"connected"}})");
  {
    // The file has no vyrType, so loadConf sets "saas" and saves; the delay of 7 shows that the
    // other members survive that save.
    vyr::Vyr v(nullptr);
    auto s = onDisk();
    EXPECT_EQ(s.connectionStatus.vyrType, "saas");
    EXPECT_EQ(s.connection.retryDelaySec, 7);
    EXPECT_EQ(v.setting().connectionStatus.status, "");  // the status starts empty
  }
  // An on-premise file with a stray legacy file and hosted enrolment files: those go.
  writeFile(fs::path(certDir) / "vyrv2.json",
            R"({"ready":true,"connectionStatus":{"vyrType":"on-premise","onpremUrl":"vyr.local","status":"connected"}})");
  // vyr.json is still there from the first stage and plays the stray legacy file.
  writeFile(fs::path(certDir) / "enroll.crt", "x");
  writeFile(fs::path(certDir) / "enroll.key", "x");
  {
    // vyrv2.json has a type, so it wins. Since vyr.json exists too, loadConf calls
    // cleanData("on-premise"), which removes vyr.json and both hosted enrolment files.
    vyr::Vyr v(nullptr);
    EXPECT_FALSE(fs::exists(fs::path(certDir) / "vyr.json"));
    EXPECT_FALSE(fs::exists(fs::path(certDir) / "enroll.crt"));
    EXPECT_FALSE(fs::exists(fs::path(certDir) / "enroll.key"));
    EXPECT_EQ(v.setting().connectionStatus.vyrType, "on-premise");
    EXPECT_EQ(v.setting().connectionStatus.onpremUrl, "vyr.local");
    EXPECT_EQ(v.setting().connectionStatus.status, "");
  }
  // cleanData "all" keeps a non-empty on-premise folder.
  vyr::Vyr v(nullptr);
  // Created after the Vyr was built, so nothing done at load can have touched it.
  writeFile(fs::path(certDir) / "onprem/certs/enroll.crt", "x");
  // "all" removes both records and the hosted enrolment files, but the on-premise folder goes just
  // when it is empty; the certificate inside keeps it here.
  v.cleanData("all");
  EXPECT_TRUE(fs::exists(fs::path(certDir) / "onprem/certs/enroll.crt"));
  EXPECT_FALSE(fs::exists(fs::path(certDir) / "vyrv2.json"));
}

// A record file that cannot be read, as a damaged card, a cut save or a
// hand edit leaves it: kept aside as it was, an error naming it, the service
// not configured, and no certificate or key of either type removed.
TEST_F(Service, ARecordFileThatCannotBeReadIsKeptAside) {
  // make puts the damage at the given path, and reason is a piece of the logged error that shows
  // which check refused it.
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    const char* reason;
  };
  // A valid record followed by 5 << 20 = 5242880 spaces. It would still parse as JSON, so
  // exceeding the limit of 4194304 bytes is the one thing wrong with it.
  const std::string big = conf::Text(enrolled(true)) + std::string(5 << 20, ' ');
  const std::vector<Case> cases{
      {"empty", [](const fs::path& p) { writeFile(p, ""); }, "invalid character"},
      {"cut", [](const fs::path& p) { writeFile(p, R"({"ready":true,"connection":{"ena)"); }, "invalid character"},
      {"garbage", [](const fs::path& p) { writeFile(p, std::string("\0\xff\x13garbage", 10)); }, "invalid character"},
      {"not an object", [](const fs::path& p) { writeFile(p, "[1,2]"); }, "cannot unmarshal array"},
      {"text for a number", [](const fs::path& p) { writeFile(p, R"({"connection":{"retryDelaySec":"42"}})"); },
       "\"retryDelaySec\" of Setting: not an integer"},
      {"number out of range", [](const fs::path& p) { writeFile(p, R"({"connection":{"retryDelaySec":99999999999}})"); },
       "\"retryDelaySec\" of Setting: out of range"},
      {"too large", [&](const fs::path& p) { writeFile(p, big); }, "larger than 4194304 bytes"},
      {"a folder", [](const fs::path& p) { fs::create_directories(p / "x"); }, "not a regular file"},
      {"a link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, "not a regular file"},
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }, "not a regular file"},
  };
  // Reading /dev/zero does not end and opening a FIFO can block. If the load tried either, the
  // test would hang, so the watchdog bounds it.
  seam::testing::Watchdog dog("loading damaged settings files", 120s);
  for (const char* name : {"vyrv2.json", "vyr.json"}) {
    for (const auto& c : cases) {
      const std::string what = std::string(name) + " " + c.what;
      // Every case starts from an empty folder, so files set aside by the previous one are not
      // counted again.
      fs::remove_all(certDir);
      const fs::path dir(certDir);
      // Both types' certificates and keys, as a gateway moved between them may hold.
      for (const char* f : {"onprem/enroll.crt", "onprem/enroll.key", "onprem/rootCA.crt", "enroll.crt", "enroll.key"})
        writeFile(dir / f, f);
      c.make(dir / name);
      // symlink_status looks at the entry itself. Following the link would report /dev/zero and
      // hide whether the link was kept as a link.
      const auto kind = fs::symlink_status(dir / name).type();
      ::testing::internal::CaptureStdout();
      // The optional lets the constructor run inside EXPECT_NO_THROW while the object lives on for
      // the checks below.
      std::optional<vyr::Vyr> v;
      EXPECT_NO_THROW(v.emplace(nullptr)) << what;
      // Capture ends before the checks, so it holds the log of the load alone.
      const std::string out = ::testing::internal::GetCapturedStdout();
      if (!v) continue;
      EXPECT_NE(out.find("load settings file " + (dir / name).string() + " failed, err:"), std::string::npos)
          << what << "\n" << out;
      EXPECT_NE(out.find(c.reason), std::string::npos) << what << "\n" << out;
      // Not configured: the default record, written as the hosted service's file.
      EXPECT_EQ(conf::Text(v->setting()), conf::Text(conf::Default())) << what;
      // This holds for a damaged vyrv2.json as well: the default record goes to vyr.json, not back
      // to the name that failed.
      EXPECT_EQ(readText(dir / "vyr.json"), conf::Text(conf::Default())) << what;
      std::vector<fs::path> kept;
      for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().starts_with(std::string(name) + ".bad-")) kept.push_back(e.path());
      // Exactly one copy must exist. The assertion is fatal because kept[0] is read next.
      ASSERT_EQ(kept.size(), 1u) << what;
      EXPECT_EQ(fs::symlink_status(kept[0]).type(), kind) << what;
      // Contents are compared for regular files alone, since reading the kept FIFO or link could
      // block or not end. The expected bytes come from running the same maker again.
      if (kind == fs::file_type::regular) {
        c.make(dir / "expected");
        EXPECT_EQ(readText(kept[0]), readText(dir / "expected")) << what;
        fs::remove(dir / "expected");
      }
      EXPECT_FALSE(fs::exists(dir / "vyrv2.json")) << what;
      // Each file was filled with its own name, so one comparison proves that it exists and is
      // unchanged. saveConf would normally clean up here; keepAtLoad_ held it back.
      for (const char* f : {"onprem/enroll.crt", "onprem/enroll.key", "onprem/rootCA.crt", "enroll.crt", "enroll.key"})
        EXPECT_EQ(readText(dir / f), f) << what << ": " << f;
    }
  }
  // The next start reads the default record and still removes nothing.
  vyr::Vyr again(nullptr);
  // At load, cleanData is reached through a save or through a readable vyrv2.json. A start that
  // needs neither leaves the on-premise folder alone.
  EXPECT_TRUE(fs::exists(fs::path(certDir) / "onprem/rootCA.crt"));
}

TEST_F(Service, LostSecretWithConnectionEnabledResets) {
  auto s = enrolled(true);
  // The store has no such ID and the folder has no enroll.crt to import again, so checkConfCerts
  // finds an enabled connection without its certificate and resets the record.
  s.certificates.caCertID = "gone-cert";
  writeFile(fs::path(certDir) / "vyr.json", conf::Text(s));
  vyr::Vyr v(nullptr);
  // The file is checked too: a reset held in memory alone would be met again at the next start.
  auto disk = onDisk();
  EXPECT_FALSE(disk.connection.enable);
  EXPECT_EQ(disk.certificates.caCertID, "");
  EXPECT_EQ(disk.certificates.caCertFile, "");
  EXPECT_FALSE(v.setting().connection.enable);

  // Enrolled and intact: the facts are read from the certificate.
  writeFile(fs::path(certDir) / "vyr.json", conf::Text(enrolled(true)));
  vyr::Vyr w(nullptr);
  auto got = w.setting();
  EXPECT_TRUE(got.connection.enable);
  EXPECT_EQ(got.certificates.certificateInfo.organization, "Brenvo");
  EXPECT_EQ(got.certificates.certificateInfo.deviceID, "device-0001");
  EXPECT_EQ(got.certificates.certificateInfo.notBefore, "Mar  5, 2024 07:04:09");
  EXPECT_EQ(got.certificates.certificateInfo.modelName, "ZN-1");
}

// current holds the facts known before. Its "old-" values show whether Inspect kept, cleared or
// replaced a fact: no signature keeps "old-model", one that is not JSON clears it, and of two the
// last one, "B", counts.
TEST_F(Service, CertificateFacts) {
  conf::CertificateInfo current;
  current.modelName = "old-model";
  current.macAddress = "old-mac";
  current.serialNumber = "old-serial";
  current.organization = "old-org";
  // An empty err marks a certificate that must be accepted; otherwise the message has to match
  // exactly.
  struct Case {
    std::string name, pem, err, org, model;
  } cases[] = {
      {"no PEM block", "just text", "no PEM block found", "", ""},
      {"not X.509", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", "x509: malformed certificate", "", ""},
      {"no organisation", makeCert({.org = ""}).first, "certificate subject has no organization", "", ""},
      {"no signature", makeCert({}).first, "", "Brenvo", "old-model"},
      {"signature not JSON", makeCert({.signatures = {"not json"}}).first, "", "Brenvo", ""},
      {"last signature wins", makeCert({.signatures = {R"({"model_name":"A"})", R"({"model_name":"B"})"}}).first, "",
       "Brenvo", "B"},
  };
  for (const auto& c : cases) {
    auto r = cert::Inspect(c.pem, current);
    if (!c.err.empty()) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.err) << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_EQ(r->organization, c.org) << c.name;
    EXPECT_EQ(r->modelName, c.model) << c.name;
    // The certificate is self-signed, so the issuer's name is the subject's.
    EXPECT_EQ(r->issuerCN, "device-0001") << c.name;
    EXPECT_EQ(r->notAfter, "Dec 31, 2034 23:59:59") << c.name;
  }
}

// Both sides enabled is allowed with the cloud's profile "vyr.ovpn". With "user.ovpn" the cloud
// side gives way.
TEST_F(Service, BothEnabledAtStart) {
  for (std::string profile : {"user.ovpn", "vyr.ovpn"}) {
    // Clears the launch log, so that runs() == 1 below counts this pass alone.
    fs::remove(fakes.dir / "openvpn.runs");
    // Written anew in each pass, because the first one saves the record with the cloud switched
    // off.
    writeFile(fs::path(certDir) / "vyr.json", conf::Text(enrolled(true)));
    writeOvpnConfig(true, profile);
    fakes.mode("hold");
    vyr::Vyr v(nullptr);
    std::atomic<int> started{0};
    // Replaces the handler the constructor registered for "saas", so StartVYR counts a call
    // instead of connecting. It has to happen before Start, which looks the handler up.
    v.setConnectionHandler("saas", [&](vyr::Vyr&) {
      started++;
      return base::Status{};
    });
    ASSERT_TRUE(v.Start());
    bool cloud = profile == "vyr.ovpn";
    // With the user's profile the cloud is switched off (and saved) and only OpenVPN runs.
    EXPECT_EQ(onDisk().connection.enable, cloud) << profile;
    EXPECT_EQ(started.load(), cloud ? 1 : 0) << profile;
    EXPECT_EQ(v.setting().ready, cloud) << profile;
    EXPECT_FALSE(v.ovpn()->manager->GetReady()) << profile;
    // The client is launched as a separate process, so its trace may appear after Start has
    // returned.
    ASSERT_TRUE(eventually([&] { return fakes.runs() == 1; })) << profile;
    EXPECT_EQ(fakes.args()[4], ovpnBase + "/conf.d/" + profile);
    ASSERT_TRUE(v.Stop(base::Context()));
    EXPECT_FALSE(v.ovpn()->manager->client());
  }
}

TEST_F(Service, DeleteThingLeavesOpenVPNDisabled) {
  writeFile(fs::path(certDir) / "vyr.json", conf::Text(enrolled(true)));
  writeFile(fs::path(certDir) / "enroll.crt", "x");
  writeOvpnConfig(true, "vyr.ovpn");
  fakes.mode("hold");
  vyr::Vyr v(nullptr);
  ASSERT_TRUE(v.Start());
  // The IDs are copied now because deleteThing puts the default record in place and they could not
  // be looked up afterwards.
  auto ids = v.setting().certificates;
  v.deleteThing(true);
  EXPECT_EQ(readText(fs::path(certDir) / "vyr.json"), conf::Text(conf::Default()));
  EXPECT_FALSE(fs::exists(fs::path(certDir) / "enroll.crt"));
  // resetX509s recreates the on-premise folder empty, and the save of the default record may then
  // remove it, so both outcomes are accepted.
  EXPECT_TRUE(fs::exists(fs::path(certDir) / "onprem") == false || fs::is_empty(fs::path(certDir) / "onprem"));
  auto ovpn = nlohmann::json::parse(readText(fs::path(ovpnBase) / "configuration.json"));
  EXPECT_EQ(ovpn["enable"], false);
  EXPECT_FALSE(v.ovpn()->manager->client());
  // The secret itself must be gone from the store, not just the record's reference to it.
  EXPECT_FALSE(certmgmt::GetCert(ids.caCertID));
}

// The requests follow the order of the checks in crtlOvpnSetting: body, busy flag, readiness,
// profile, and then a successful enable and disable.
TEST_F(Service, EnableSwitchAndBusyFlag) {
  // A hold long enough to be seen from the test under any load.
  setenv("VYR_TIMINGS", "vyr.busyHold=500", 1);
  // The destructor also runs when an ASSERT leaves the test early, so the 500 ms hold does not
  // reach later tests.
  struct Unset {
    ~Unset() { unsetenv("VYR_TIMINGS"); }
  } unset;
  vyr::Vyr v(nullptr);
  server::Router router;
  ASSERT_TRUE(v.InitAPIs(router));
  // Dispatches straight into the router with a new response each time. Errors thrown by the
  // handler come back as the JSON error body.
  auto put = [&](const std::string& body) {
    server::Request req("PUT", "/api/v1/openvpn");
    req.body = body;
    server::Response res;
    router.dispatch(req, res);
    return res;
  };
  // A refused request counts as well: the body is checked after the flag is raised, so lowering it
  // starts the hold that makes the next request "busy".
  auto r = put("{}");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"error":{"code":400,"message":"input invalid"}})");
  // The flag stays up for the hold after each request.
  EXPECT_TRUE(v.isBusy());
  EXPECT_EQ(put(R"({"enable":true})").body, R"({"error":{"code":400,"message":"service is busy, please try again later."}})");
  // Waits out the hold; otherwise the next answer would again be the busy one and hide the check
  // under test.
  ASSERT_TRUE(eventually([&] { return !v.isBusy(); }));
  EXPECT_EQ(put(R"({"enable":true})").body,
            R"({"error":{"code":400,"message":"service is not ready, is VYR service running?"}})");
  ASSERT_TRUE(eventually([&] { return !v.isBusy(); }));
  // Takes the place of Start, which would have set readiness. With that check passed, the profile
  // is what gets refused.
  v.ovpn()->SetReady(true);
  EXPECT_EQ(put(R"({"enable":true})").body, R"({"error":{"code":400,"message":"invalid profile"}})");
  ASSERT_TRUE(eventually([&] { return !v.isBusy(); }));
  writeOvpnConfig(false, "user.ovpn");
  v.ovpn()->manager->SetProfile("user.ovpn");
  fakes.mode("hold");
  r = put(R"({"enable":true})");
  EXPECT_EQ(r.body, R"({"message":"enable openvpn client"})");
  // Vyr's own flag mirrors the switch: false while the user's tunnel is on, true again after the
  // disable below.
  EXPECT_FALSE(v.setting().ready);
  ASSERT_TRUE(eventually([&] { return fakes.runs() == 1; }));
  ASSERT_TRUE(eventually([&] { return !v.isBusy(); }));
  r = put(R"({"enable":false})");
  EXPECT_EQ(r.body, R"({"message":"disable openvpn client"})");
  EXPECT_TRUE(v.setting().ready);
  // The pid file is gone by the time the disable request answers, so no wait is needed here.
  EXPECT_FALSE(fs::exists(seam::path(openvpn::PidFile)));
  EXPECT_EQ(nlohmann::json::parse(readText(fs::path(ovpnBase) / "configuration.json"))["enable"], false);
}

// The state stream's upgrade from a page of another host is refused; a
// client that sends no "Origin" is not (hosted_e2e_test streams without one).
TEST_F(Service, StateStreamRefusesAnOriginOfAnotherHost) {
  vyr::Vyr v(nullptr);
  server::Router router;
  ASSERT_TRUE(v.InitAPIs(router));
  server::Request req("GET", "/api/v1/vyr/monitor");
  // Host and Origin name different hosts, which is the mismatch the upgrade must refuse.
  for (auto [name, value] : {std::pair{"Host", "gw.local"}, {"Connection", "Upgrade"}, {"Upgrade", "websocket"},
                             {"Origin", "http://evil.example"}})
    req.headers.add(name, value);
  server::Response res;
  router.dispatch(req, res);
  EXPECT_EQ(res.status, 400);
  EXPECT_NE(res.body.find("websocker create failed"), std::string::npos) << res.body;
}

TEST_F(Service, PlatformFactsAndDecommission) {
  auto& p = *Env::platform;
  vyr::Vyr v(nullptr);
  // A single 401: platformCall renews the token and sends again, so two requests are seen and the
  // second one supplies the facts.
  p.script({{"service", "app"}, {"path", "/api/v1/device/ethernets/1"}, {"status", 401}, {"times", 1}});
  EXPECT_EQ(v.getEth1Mac(), (std::pair<std::string, std::string>{"192.168.2.1", "00:11:22:AA:BB:CC"}));
  EXPECT_EQ(p.requests("app", "/api/v1/device/ethernets/1").size(), 2u);
  // A 500 is not taken for a refused token, so there is no second try and both values come back
  // empty.
  p.script({{"service", "app"}, {"path", "/api/v1/device/ethernets/1"}, {"status", 500}, {"times", 1}});
  EXPECT_EQ(v.getEth1Mac(), (std::pair<std::string, std::string>{"", ""}));

  EXPECT_EQ(v.getVYRVersion(), "3.1.0");  // nothing known: the built-in version
  // Once the platform knows the module, its version replaces the fallback.
  p.put("core", "/api/v1/system/modules/vyrclient", {{"name", "vyrclient"}, {"version", "3.2.7"}});
  EXPECT_EQ(v.getVYRVersion(), "3.2.7");

  p.script({{"service", "app"}, {"path", "/api/v1/system/decommission"}, {"status", 401}, {"times", 1}});
  // Nothing is enabled, so after its delay the stop step returns at once and the platform call
  // follows.
  v.retireDevice(true);
  auto seen = p.requests("app", "/api/v1/system/decommission");
  // seen[0] is the refused call and seen[1] the repeat with a renewed token.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].method, "PUT");
  EXPECT_EQ(seen[1].status, 200);
  EXPECT_EQ(readText(fs::path(certDir) / "vyr.json"), conf::Text(conf::Default()));  // files unchanged
}

TEST_F(Service, TwoRequestsAtOnceOnlyOnePasses) {
  vyr::Vyr v(nullptr);
  std::atomic<int> passed{0};
  std::vector<std::jthread> ts;
  // The flag is not lowered anywhere in this test, so one thread can win and the other seven must
  // fail, whatever order they run in.
  for (int i = 0; i < 8; ++i) ts.emplace_back([&] { passed += v.tryBusy() ? 1 : 0; });
  // Destroying the jthreads joins them, so the count is final before it is read.
  ts.clear();
  EXPECT_EQ(passed.load(), 1);
}

// The service goes while an update check waits on a platform that answers
// late: the check is cancelled and joined, the teardown does not wait for
// the answer (nor leaves the task behind).
TEST_F(Service, TeardownEndsAPendingUpdateCheck) {
  auto& p = *Env::platform;
  // The reply is held for 60 seconds, well above the 20 second limit below, so a teardown that
  // waited for it would fail the test.
  p.script({{"service", "app"}, {"method", "GET"}, {"path", "/api/v1/system/update"}, {"delayMs", 60000}});
  const auto start = std::chrono::steady_clock::now();
  {
    vyr::Vyr v(nullptr);
    server::Response res;
    // Answers 202 at once while the check goes on in the background.
    v.checkOSUpdate(res);
    EXPECT_EQ(res.status, 202);
    // Polls for up to 500 * 10 ms = 5 s until the platform has the request, so that the destructor
    // meets a call that is really pending.
    for (int i = 0; i < 500 && p.requests("app", "/api/v1/system/update").empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_FALSE(p.requests("app", "/api/v1/system/update").empty());
  }
  // The measured time includes the destructor, which ran at the closing brace above.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  p.releaseHeld();
}

}  // namespace
