// Routes of the service group that bring the gateway into a VYR service:
// PUT "/registration" (hosted login and project list, or on-premise login
// and enrolment) and PUT "/enrollment" (hosted enrolment into a project).
#include <nlohmann/json.hpp>

#include "vyrclient/pkg/vyr/vyr.hpp"
#include "zne-core/audit/client/client.hpp"
#include "zne-core/internal/base/sprintf.hpp"

namespace vyr {

namespace {

// The media type of a Content-Type value, without its parameters.
std::string mediaType(std::string_view value) {
  value = value.substr(0, value.find(';'));
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  std::string out(value);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A form's boolean as the usual text forms of true and false.
base::Result<bool> parseBool(const std::string& v) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"})
    if (v == t) return true;
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"})
    if (v == f) return false;
  return base::failf("strconv.ParseBool: parsing \"%s\": invalid syntax", v);
}

// The registration request of a multipart form; the uploaded root
// certificate is taken when the server is to be verified.
RegistrationRequest bindForm(const server::Request& req) {
  auto form = server::parseMultipart(req.header("Content-Type"), req.body);
  if (!form) throw server::HttpError(400, "form data bind data failed, error: " + form.error());
  RegistrationRequest r;
  r.email = form->field("email");
  r.password = form->field("password");
  r.vyrType = form->field("vyrType");
  if (form->hasField("onpremUrl")) r.onpremUrl = form->field("onpremUrl");
  if (form->hasField("verifyServer") && !form->field("verifyServer").empty()) {
    auto b = parseBool(form->field("verifyServer"));
    if (!b) throw server::HttpError(400, "form data bind data failed, error: " + b.error().message());
    r.verifyServer = *b;
  }
  r.rootCaCertFile = form->field("rootCaCertFile");
  if (r.verifyServer)
    if (const auto* f = form->file("rootCaCertFile")) r.rootCaCertFile = f->data;
  return r;
}

// {"data": value}, keys in their order.
void answerData(server::Response& res, const nlohmann::ordered_json& value) {
  res.text(200, nlohmann::ordered_json{{"data", value}}.dump(), "application/json; charset=utf-8");
}

}  // namespace

void Vyr::putRegistration(server::Request& req, server::Response& res) {
  RegistrationRequest r;
  const std::string type = mediaType(req.header("Content-Type"));
  if (type == "application/json") {
    if (auto ok = DecodeRequest(req.body, r); !ok)
      throw server::HttpError(400, base::sprintf("incorrect registration content, err:%s", ok.error().message()));
  } else if (type == "multipart/form-data") {
    r = bindForm(req);
  } else {
    return res.data(200, "not support content type");
  }
  if (auto ok = r.Valid(); !ok) throw server::HttpError(400, "invalid input, err:" + ok.error().message());

  if (r.vyrType == conf::TypeSaaS) {
    updateSetting([](conf::Setting& s) { s.connectionStatus.vyrType = conf::TypeSaaS; });
    auto reg = register_(r, req.queryValue("type").value_or("ZNE"));
    if (!reg) throw server::HttpError(400, "registration failed, err:" + reg.error().message());
    return answerData(res, nlohmann::ordered_json(*reg));
  }
  // On premise: the type and the host stay in the record when the
  // registration fails.
  updateSetting([&](conf::Setting& s) {
    s.connectionStatus.vyrType = conf::TypeOnPremise;
    s.connectionStatus.onpremUrl = r.onpremUrl.value_or("");
  });
  if (auto ok = g2Register(r); !ok)
    return res.json(400, nlohmann::json{{"message", "registration failed, err:" + ok.error().message()}});
  answerData(res, settingJSON());
}

void Vyr::putEnrollment(server::Request& req, server::Response& res) {
  if (!setting().certificates.certificateInfo.deviceID.empty()) throw server::HttpError(400, "device already enrolled");
  auto j = nlohmann::json::parse(req.body, nullptr, false);
  std::string bad;
  if (j.is_discarded()) bad = req.body.empty() ? "EOF" : "invalid character in JSON text";
  else if (!j.is_object()) bad = std::string("json: cannot unmarshal ") + j.type_name() + " into Enrollment";
  std::string token, projectID, projectName;
  for (auto [key, into] : {std::pair{"token", &token}, std::pair{"projectID", &projectID},
                           std::pair{"projectName", &projectName}}) {
    if (!bad.empty()) break;
    if (!j.contains(key) || j[key].is_null()) continue;
    if (!j[key].is_string()) bad = base::sprintf("json: cannot unmarshal %s: not a string", key);
    else *into = j[key].get<std::string>();
  }
  if (!bad.empty()) throw server::HttpError(400, "incorrect registration content, err:" + bad);
  if (auto ok = enroll(token, projectID, projectName); !ok) {
    // {"data": <text>}: a text that is JSON itself goes in as it is, any
    // other as a JSON string, so the body always parses.
    const std::string text = ok.error().message();
    auto inner = nlohmann::json::parse(text, nullptr, false);
    return res.text(400, "{\"data\":" + (inner.is_discarded() ? nlohmann::json(text).dump() : text) + "}",
                    "application/json; charset=utf-8");
  }
  (void)client::PostByUser(&req, "CU01", {}, SourceName);
  answerData(res, settingJSON());
}

}  // namespace vyr
