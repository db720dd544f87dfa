#include "vyrclient/internal/util/jobs.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include <spdlog/sinks/ostream_sink.h>

#include "vyrclient/internal/util/log.hpp"

namespace {

struct Fixture {
  std::ostringstream os;
  base::Logger log{std::make_shared<util::LogFormat>(false), base::Level::Info,
                   {std::make_shared<spdlog::sinks::ostream_sink_mt>(os)}};
};

util::Job ok(std::string name, int* calls) {
  return {std::move(name), [calls] {
            ++*calls;
            return base::Status{};
          }};
}
util::Job bad(std::string name, std::string err, int* calls) {
  return {std::move(name), [calls, err] {
            ++*calls;
            return base::Status(base::fail(err));
          }};
}

}  // namespace

TEST(Jobs, StopAtFirstFailure) {
  Fixture f;
  int calls = 0;
  util::Jobs jobs;
  jobs.Steps = {ok("enrol", &calls), bad("register", "refused", &calls), ok("connect", &calls)};
  jobs.Run(f.log, true);
  EXPECT_EQ(calls, 2);
  ASSERT_TRUE(jobs.Err);
  EXPECT_EQ(jobs.Err->message(), "refused");
  EXPECT_EQ(f.os.str(),
            "[INFO]tasks[1/3] name:enrol, result:success\n"
            "[ERRO]tasks[2/3] name:register, result:failed, error:refused\n");
}

TEST(Jobs, GoOnAfterFailureKeepsLastError) {
  Fixture f;
  int calls = 0;
  util::Jobs jobs;
  jobs.Steps = {bad("a", "first", &calls), ok("b", &calls)};
  jobs.Run(f.log, false);
  EXPECT_EQ(calls, 2);
  ASSERT_TRUE(jobs.Err);
  EXPECT_EQ(jobs.Err->message(), "first");
  EXPECT_EQ(f.os.str(),
            "[ERRO]tasks[1/2] name:a, result:failed, error:first\n"
            "[INFO]tasks[2/2] name:b, result:success\n");
  // A new run starts over with Err cleared.
  jobs.Steps = {ok("c", &calls)};
  jobs.Run(f.log, false);
  EXPECT_FALSE(jobs.Err);
}

TEST(Jobs, ConditionsAreReadWhenTheStepIsReached) {
  Fixture f;
  int calls = 0;
  bool runLast = false;
  bool never = false;
  util::Jobs jobs;
  jobs.Name = "start";
  jobs.Steps = {{"skip me", [&] { ++calls; return base::Status{}; }, &never},
                {"decide", [&] { runLast = true; return base::Status{}; }},
                {"last", [&] { ++calls; return base::Status{}; }, &runLast}};
  jobs.Run(f.log, true);
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(jobs.Err);
  EXPECT_EQ(f.os.str(),
            "[INFO]Job:start doing\n"
            "[INFO]tasks[1/3] name:skip me skip\n"
            "[INFO]tasks[2/3] name:decide, result:success\n"
            "[INFO]tasks[3/3] name:last, result:success\n"
            "[INFO]Job:start done\n");
}
