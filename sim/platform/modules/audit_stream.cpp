// The application API's audit event stream (production port 59000):
//
//   GET    /api/v1/audits?monitor=true[&categories=a,b][&names=x,y]
//          -> server-sent events, one "data:" line per event object, held open
//   POST   /sim/audits/events   body: one event object or a list of them
//          ({"id","category","severity","message","detail","source","createdAt"});
//          delivered to every open stream whose filters match
//   DELETE /sim/audits/streams  ends every open stream (the server closes it);
//          events posted afterwards count only streams opened since
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <set>

#include "sim/platform/platform.hpp"

namespace {

std::set<std::string> listOf(const std::string& csv) {
  std::set<std::string> out;
  std::size_t start = 0;
  while (start <= csv.size()) {
    auto p = csv.find(',', start);
    auto part = csv.substr(start, p == std::string::npos ? std::string::npos : p - start);
    if (!part.empty()) out.insert(part);
    if (p == std::string::npos) break;
    start = p + 1;
  }
  return out;
}

struct Stream {
  std::set<std::string> categories, names;
  std::deque<std::string> events;
  bool cut = false;
};

struct Hub {
  std::mutex mu;
  std::condition_variable cv;
  std::set<std::shared_ptr<Stream>> open;
};

}  // namespace

SIM_MODULE(audit_stream) {
  auto hub = std::make_shared<Hub>();
  platform.streamRoute("app", "/api/v1/audits", [hub](const sim::Exchange& e, sim::StreamSink& sink) {
    auto s = std::make_shared<Stream>();
    s->categories = listOf(e.param("categories"));
    s->names = listOf(e.param("names"));
    {
      std::lock_guard lk(hub->mu);
      hub->open.insert(s);
    }
    for (;;) {
      std::deque<std::string> batch;
      {
        std::unique_lock lk(hub->mu);
        hub->cv.wait_for(lk, std::chrono::milliseconds(50), [&] { return s->cut || !s->events.empty(); });
        if (s->cut) break;
        batch.swap(s->events);
      }
      bool ok = true;
      for (const auto& ev : batch) ok = ok && sink.send(ev);
      if (!ok || !sink.wait(std::chrono::milliseconds(1))) break;
    }
    std::lock_guard lk(hub->mu);
    hub->open.erase(s);
  });
  platform.route("app", "POST", "/sim/audits/events", [hub](const sim::Exchange& e) {
    auto j = sim::Json::parse(e.body, nullptr, false);
    if (j.is_discarded() || (!j.is_object() && !j.is_array())) return sim::Answer::error(400, "invalid input, err: events");
    if (j.is_object()) j = sim::Json::array({j});
    int delivered = 0;
    std::lock_guard lk(hub->mu);
    for (const auto& ev : j)
      for (const auto& s : hub->open) {
        if (!s->categories.empty() && !s->categories.contains(ev.value("category", ""))) continue;
        if (!s->names.empty() && !s->names.contains(ev.value("message", ""))) continue;
        s->events.push_back(ev.dump());
        ++delivered;
      }
    hub->cv.notify_all();
    return sim::Answer::data(delivered);
  });
  platform.route("app", "DELETE", "/sim/audits/streams", [hub](const sim::Exchange&) {
    // A cut stream leaves the list at once: an event posted after this
    // answer is counted only for a stream that will carry it.
    std::lock_guard lk(hub->mu);
    for (const auto& s : hub->open) s->cut = true;
    const int cut = static_cast<int>(hub->open.size());
    hub->open.clear();
    hub->cv.notify_all();
    return sim::Answer::data(cut);
  });
}
