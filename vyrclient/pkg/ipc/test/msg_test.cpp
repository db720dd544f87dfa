// Wire and JSON forms of the ExportEngine messages, control words, ResponseString.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>

#include "vyrclient/pkg/ipc/control.hpp"
#include "vyrclient/pkg/ipc/json.hpp"
#include "vyrclient/pkg/ipc/msg.grpc.pb.h"

namespace ipc {
namespace {

// Layout is read back through the descriptor built into the generated code, so renaming or
// reordering anything listed here fails even if every caller still compiles.
TEST(Proto, FileLayoutIsFixed) {
  const auto* f = MessageData::descriptor()->file();
  EXPECT_EQ(f->name(), "msg.proto");
  EXPECT_EQ(f->package(), "ipc");
  // Names are compared letter by letter in declaration order, CmdReqest included.
  const char* order[] = {"MonitorItem",    "MonitorResponse", "MonitorRequest", "StateRequest",
                         "StateReply",     "CmdReqest",       "CmdReply",       "DesiredRequest",
                         "ReportedReply",  "MessageData",     "MessageProperty"};
  // Fatal on purpose: the loop below indexes by position, and message_type(i) must stay within the
  // file's count.
  ASSERT_EQ(f->message_type_count(), 11);
  for (int i = 0; i < 11; ++i) EXPECT_EQ(f->message_type(i)->name(), order[i]) << i;
  EXPECT_EQ(MessageProperty::descriptor()->field(0)->name(), "key");
  EXPECT_EQ(MessageProperty::descriptor()->field(1)->name(), "value");
  ASSERT_EQ(f->service_count(), 1);
  const auto* s = f->service(0);
  EXPECT_EQ(s->full_name(), "ipc.ExportEngine");
  const char* calls[] = {"UpdateState", "DirectCmd", "Desired", "Message", "Monitor"};
  ASSERT_EQ(s->method_count(), 5);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(s->method(i)->name(), calls[i]);
  // Message streams in both directions, while DirectCmd takes a single request.
  EXPECT_TRUE(s->FindMethodByName("Message")->client_streaming());
  EXPECT_TRUE(s->FindMethodByName("Message")->server_streaming());
  EXPECT_FALSE(s->FindMethodByName("DirectCmd")->client_streaming());
}

// Start is the field's default value, and a default without presence is not serialised, so a Start
// request takes zero bytes.
TEST(Proto, StartRequestIsEmptyOnTheWire) {
  MonitorRequest r;
  r.set_command(MonitorRequest_RequestType_Start);
  EXPECT_EQ(r.SerializeAsString(), "");
  MonitorRequest back;
  // Presetting Stop gives the parse something to undo: Start afterwards proves that parsing empty
  // input resets the field, which a new message would not show.
  back.set_command(MonitorRequest_RequestType_Stop);
  ASSERT_TRUE(back.ParseFromString(""));
  EXPECT_EQ(back.command(), MonitorRequest_RequestType_Start);
  EXPECT_EQ(EnumString(MonitorRequest_RequestType_Stop), "Stop");
  // An enum value without a name falls back to its decimal number.
  EXPECT_EQ(EnumString(static_cast<MessageData_StateType>(7)), "7");
}

// A control word needs both a negative id and an exact text. Ids -1 and -5 pass while 0 and 42
// fail, and a trailing space or a capital letter is enough to make it ordinary data.
TEST(ControlWords, Table) {
  struct Case {
    int64_t id;
    std::string data;
    bool word;
  } cases[] = {
      {-1, "register-receiver", true},   {-5, "register-receiver", true},  {0, "register-receiver", false},
      {42, "register-receiver", false},  {-1, "register-receiver ", false}, {-1, "Register-receiver", false},
  };
  for (const auto& c : cases) {
    MessageData m;
    m.set_messageid(c.id);
    m.set_data(c.data);
    EXPECT_EQ(IsRegisterReceiverRequest(&m), c.word) << c.id << " '" << c.data << "'";
  }
  // A null message is answered with false instead of being dereferenced.
  EXPECT_FALSE(RegisterReceiverState(nullptr));

  struct Pair {
    MessageData (*make)();
    bool (*test)(const MessageData*);
    const char* word;
  } pairs[] = {
      {RegisterReceiverRequest, IsRegisterReceiverRequest, "register-receiver"},
      {RegisterReceiverResponse, RegisterReceiverState, "register-ok"},
      {DeregisterReceiverRequest, IsDeregisterReceiverRequest, "deregister-receiver"},
      {DeregisterReceiverResponse, DeregisterReceiverState, "deregister-ok"},
      {TerminateRequest, IsTerminateRequest, "terminate-send"},
      {TerminateResponse, TerminateState, "terminate-ok"},
  };
  for (const auto& p : pairs) {
    auto m = p.make();
    EXPECT_EQ(m.data(), p.word);
    EXPECT_EQ(m.messageid(), -1);
    // Doubled braces are fmt escapes for single ones, so the first pair expects
    // {"Data":"register-receiver","MessageID":-1}.
    EXPECT_EQ(ToJson(m), fmt::format("{{\"Data\":\"{}\",\"MessageID\":-1}}", p.word));
    // Each built message is run past all six recognisers, and exactly one may accept it, so no
    // control word can be taken for another.
    int matches = 0;
    for (const auto& q : pairs) matches += q.test(&m) ? 1 : 0;
    EXPECT_EQ(matches, 1) << p.word;
    // A count of one could also come from the wrong recogniser; this ties the match to the
    // message's own.
    EXPECT_TRUE(p.test(&m));
  }
}

TEST(Json, Writing) {
  MessageData m;
  m.set_data("x");
  EXPECT_EQ(ToJson(m), R"({"Data":"x"})");
  m.set_messageid(-1);
  EXPECT_EQ(ToJson(m), R"({"Data":"x","MessageID":-1})");

  // IntData and StringData are written even when zero or empty, whereas an empty Name or Type is
  // left out.
  EXPECT_EQ(ToJson(MonitorItem()), R"({"IntData":0,"StringData":""})");
  EXPECT_EQ(ToJson(MessageData()), "{}");
  EXPECT_EQ(ToJson(MonitorResponse()), "{}");

  MessageData full;
  auto* p = full.add_properties();
  p->set_key("k");
  p->set_value("v");
  // An added but unset property must keep its place in the array, as {}.
  full.add_properties();
  full.set_topic("t/1");
  // Quotes inside the data are escaped, but angle brackets go out unchanged.
  full.set_data("{\"a\":\"<b>\"}");
  full.set_status(MessageData_StateType_FAILED);
  // This is 2^53 + 1, which a double cannot hold; it would come out as 9007199254740992 if the
  // writer went through floating point.
  full.set_messageid(9007199254740993LL);
  full.set_created(1700000000123LL);
  // The length is needed because the first byte is zero and would end a C string. Bytes 00 ff 10
  // split into the 6-bit values 0, 15, 60 and 16, which Base64 writes as AP8Q.
  full.set_raw(std::string("\x00\xff\x10", 3));
  EXPECT_EQ(ToJson(full),
            R"({"Properties":[{"key":"k","value":"v"},{}],"Topic":"t/1","Data":"{\"a\":\"<b>\"}","Status":1,)"
            R"("MessageID":9007199254740993,"Created":1700000000123,"Raw":"AP8Q"})");

  MonitorResponse r;
  r.set_name("c1");
  r.set_type("connection");
  auto* it = r.add_items();
  it->set_name("connection state");
  it->set_type("stringValue");
  it->set_stringdata("up");
  EXPECT_EQ(ToJson(std::vector<MonitorResponse>{r}),
            R"([{"Name":"c1","Type":"connection","Items":[{"Name":"connection state","Type":"stringValue",)"
            R"("IntData":0,"StringData":"up"}]}])");
  EXPECT_EQ(ToJson(std::vector<MonitorResponse>{}), "[]");

  CmdReply c;
  c.set_statecode(200);
  EXPECT_EQ(ToJson(c), R"({"StateCode":200})");
}

TEST(Json, ReadingRoundTripsAndIgnoresCase) {
  MessageData m;
  ASSERT_TRUE(FromJson(R"({"data":"x","messageid":7})", &m));
  EXPECT_EQ(m.data(), "x");
  EXPECT_EQ(m.messageid(), 7);

  MessageData n;
  // Unknown keys are skipped with whatever they nest, Topic2 is not taken for Topic, a null array
  // element still becomes an empty property, and a null Data does not fail the read.
  ASSERT_TRUE(FromJson(R"({"PROPERTIES":[{"KEY":"a","Value":"b"},null],"topic":"t","STATUS":1,"created":5,)"
                       R"("raw":"AP8Q","unknown":{"deep":[1,2]},"Topic2":3,"Data":null})",
                       &n));
  ASSERT_EQ(n.properties_size(), 2);
  EXPECT_EQ(n.properties(0).key(), "a");
  EXPECT_EQ(n.properties(0).value(), "b");
  EXPECT_EQ(n.topic(), "t");
  EXPECT_EQ(n.status(), MessageData_StateType_FAILED);
  EXPECT_EQ(n.created(), 5);
  EXPECT_EQ(n.raw(), std::string("\x00\xff\x10", 3));

  MessageData back;
  ASSERT_TRUE(FromJson(ToJson(n), &back));
  // Comparing wire bytes covers every field at once, including those not checked singly above.
  EXPECT_EQ(back.SerializeAsString(), n.SerializeAsString());

  std::vector<MonitorResponse> list;
  ASSERT_TRUE(FromJson(R"([{"name":"store","type":"plugin","items":[{"intdata":3,"stringdata":""}]}])", &list));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].items(0).intdata(), 3);
}

TEST(Json, ReadingRejectsBadValues) {
  // Wrong types, broken Base64 (AP8 lacks its padding), cut-off text and numbers out of range must
  // all fail. 4294967296 is 2^32: truncated to 32 bits it would quietly become status 0.
  const char* bad[] = {
      R"({"Data":1})",         R"({"MessageID":"7"})", R"({"MessageID":7.5})", R"({"Raw":"###"})",
      R"({"Raw":"AP8"})",      R"({"Properties":{}})",  R"([1])",               R"({"Data":)",
      R"({"Created":18446744073709551615})", R"({"Status":4294967296})",
  };
  for (const char* text : bad) {
    MessageData m;
    auto s = FromJson(text, &m);
    EXPECT_FALSE(s) << text;
    // EXPECT_FALSE does not stop the test, so the error is read only when there is one.
    if (!s) {
      EXPECT_FALSE(s.error().message().empty());
    }
  }
}

TEST(Json, Base64) {
  // Lengths 0 to 4 meet each padding case: one byte gives two pad signs, two bytes give one, three
  // give none.
  for (std::string s : {std::string(), std::string("f"), std::string("fo"), std::string("foo"), std::string("foob")}) {
    auto d = Base64Decode(Base64Encode(s));
    ASSERT_TRUE(d);
    EXPECT_EQ(*d, s);
  }
  EXPECT_EQ(Base64Encode("foob"), "Zm9vYg==");
}

// A payload that parses as JSON is embedded in compact form, so the spaces in [1, "two"]
// disappear; plain text or an empty payload becomes null, whatever the state code.
TEST(ResponseString, Table) {
  struct Case {
    int64_t code;
    std::string payload;
    std::string want;
  } cases[] = {
      {200, R"({"a":1})", R"({"state":200,"payload":{"a":1}})"},
      {200, "rebooting", R"({"state":200,"payload":null})"},
      {400, "", R"({"state":400,"payload":null})"},
      {200, R"( [1, "two"] )", R"({"state":200,"payload":[1,"two"]})"},
      {500, "\"text\"", R"({"state":500,"payload":"text"})"},
  };
  for (const auto& c : cases) {
    CmdReply r;
    r.set_statecode(c.code);
    r.set_payload(c.payload);
    EXPECT_EQ(ResponseString(r), c.want);
  }
}

}  // namespace
}  // namespace ipc
