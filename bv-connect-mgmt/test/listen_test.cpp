// `debug listen`: events from the library's thread until a termination signal.
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "process.hpp"

namespace bvcm_test {
namespace {

// Base fixture for the listener tests. extra goes in as a JSON merge patch, so nested objects
// combine while an array replaces the old one whole: {"events", []} removes all three events, and
// a "status" object is added beside the existing keys. The WiFi1 event must never reach the
// output, because the tests listen on Cellular1 alone.
Json listener(Json extra = Json::object()) {
  Json f = {{"properties", {{"Cellular1", {{"DeviceType", "Modem"}}}}},
            {"errors", {{"7", "Bus unavailable"}}},
            {"events",
             {{{"interface", "Cellular1"}, {"property", "State"}, {"value", "Connected"}, {"delayMs", 400}},
              {{"interface", "WiFi1"}, {"property", "State"}, {"value", "Ignored"}, {"delayMs", 1}},
              {{"interface", "Cellular1"}, {"property", "Profile"}, {"value", ""}, {"delayMs", 1}}}}};
  f.merge_patch(extra);
  return f;
}

// Printed form of the two Cellular1 events: three lines each, then a blank one. The WiFi1 event
// between them is left out on purpose.
const std::string kEvents =
    "interface_name:Cellular1\nproperty_name:State\nproperty_value:Connected\n\n"
    "interface_name:Cellular1\nproperty_name:Profile\nproperty_value:\n\n";

struct SignalCase {
  std::string name;
  int sig;
};

class ListenSignal : public ::testing::TestWithParam<SignalCase> {};

TEST_P(ListenSignal, StopsListening) {
  Bench bench(listener());
  Running run(bench, {"debug", "listen", "Cellular1"});
  // Wait for the last event before signalling; an earlier signal could end the run with part of
  // kEvents missing.
  ASSERT_TRUE(run.waitFor("property_name:Profile\nproperty_value:\n\n")) << run.out();
  run.signal(GetParam().sig);
  Result r = run.finish();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Register Success:Cellular1\nStart Listen Success:Cellular1\n" + kEvents + "Stop Listening...\n");
  // The device type is read first, and the interface is subscribed before listening starts. The
  // list must match exactly, so a library call added during shutdown would fail here too.
  EXPECT_EQ(callLines(bench),
            (std::vector<std::string>{R"(qorl_network_get_property ["Cellular1","DeviceType"])",
                                      "qorl_init_property_changed_event_context []",
                                      R"(qorl_subscribe_properties_changed_interface ["Cellular1"])",
                                      "qorl_start_listen_subscribe_properties_changed_event []"}));
}

INSTANTIATE_TEST_SUITE_P(Listen, ListenSignal,
                         ::testing::Values(SignalCase{"SIGINT", SIGINT}, SignalCase{"SIGTERM", SIGTERM},
                                           SignalCase{"SIGHUP", SIGHUP}),
                         [](const ::testing::TestParamInfo<SignalCase>& info) { return info.param.name; });

// Failed library calls are reported; the listener still waits for a signal
// and then ends with status 1.
struct FailureCase {
  std::string name;
  std::string failing;  // the library function that fails
  // Has to be the last text printed before the wait, or the signal may arrive while startup is
  // still going on. For "start" that is the error line itself.
  std::string ready;    // output that shows the listener is waiting
  std::string out;
};

class ListenFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(ListenFailure, EndsWithOneAfterTheSignal) {
  const FailureCase& c = GetParam();
  // Makes the chosen function return 7, which the fixture's error table turns into "Err(Bus
  // unavailable)".
  Bench bench(listener({{"status", {{c.failing, 7}}}}));
  Running run(bench, {"debug", "listen", "Cellular1"});
  ASSERT_TRUE(run.waitFor(c.ready)) << run.out();
  run.signal(SIGINT);
  Result r = run.finish();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, c.out);
}

INSTANTIATE_TEST_SUITE_P(
    Listen, ListenFailure,
    ::testing::Values(
        // nothing was subscribed, so no event is shown
        FailureCase{"subscribe", "qorl_subscribe_properties_changed_interface", "Start Listen Success:Cellular1\n",
                    "Err(Bus unavailable)\nStart Listen Success:Cellular1\nStop Listening...\n"},
        FailureCase{"start", "qorl_start_listen_subscribe_properties_changed_event", "Err(Bus unavailable)\n",
                    "Register Success:Cellular1\nErr(Bus unavailable)\nStop Listening...\n"}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

TEST(Listen, UnknownDeviceIsRefusedBeforeSubscribing) {
  Bench bench(listener());
  Result r = bench.run({"debug", "listen", "wwan9"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Err(No such device)\n");
  // A successful run makes four calls and subscribes in the third, so a count of one proves that
  // the refusal came earlier.
  EXPECT_EQ(bench.calls().size(), 1u);
}

// The wait blocks: a listener left alone for a while uses almost no CPU.
TEST(Listen, WaitsWithoutSpinning) {
  // With no events queued, any CPU time measured belongs to the wait itself.
  Bench bench(listener({{"events", Json::array()}}));
  Running run(bench, {"debug", "listen", "Cellular1"});
  ASSERT_TRUE(run.waitFor("Start Listen Success:Cellular1\n")) << run.out();
  // Sampled after the start line has appeared, so startup cost stays out of the difference.
  long before = run.cpuTicks();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  long ticks = run.cpuTicks() - before;
  run.signal(SIGHUP);
  Result r = run.finish();
  EXPECT_EQ(r.status, 0);
  // a spinning wait would use about 50 ticks (500 ms) here
  EXPECT_LT(ticks, 20) << "ticks " << ticks;
}

}  // namespace
}  // namespace bvcm_test
