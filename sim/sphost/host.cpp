/*
 * Follows one group's topics on an MQTT broker, checks what arrives and sends state and commands.
 * The callback installed by the constructor parses a message, has check compare it with what the
 * node's birth announced, appends it to seen_ and wakes next. Callers read that record from other
 * threads, by position or through the read_ cursor that next and mark share. mu_ guards the
 * record, the per-node state and the faults; publishing does not take it.
 */
#include "sim/sphost/host.hpp"

#include <fmt/format.h>

namespace sphost {

using namespace std::chrono_literals;

namespace {
// The n-th "/"-separated field of a topic ("" when missing).
std::string field(const std::string& topic, int n) {
  // For "spBv1.0/G/NDATA/n1" and n = 2, start moves 0, 8, 10, and the slash found at 15 gives a
  // length of 5: "NDATA".
  std::size_t start = 0;
  for (int i = 0; i < n; ++i) {
    start = topic.find('/', start);
    if (start == std::string::npos) return "";
    ++start;
  }
  // In the last field find returns npos; npos - start is still larger than what is left, so substr
  // stops at the end of the topic.
  return topic.substr(start, topic.find('/', start) - start);
}

std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}
}  // namespace

// On a topic like spBv1.0/STATE/x the third field is the host id, so kind() gives "x" and node()
// is empty.
std::string Seen::kind() const { return field(topic, 2); }
std::string Seen::node() const { return field(topic, 3); }
std::uint64_t Seen::bdSeq() const {
  for (const auto& m : payload.metrics())
    if (m.name() == "bdSeq") return m.long_value();
  return 0;
}

std::vector<std::string> Seen::metricNames() const {
  std::vector<std::string> names;
  for (const auto& m : payload.metrics()) names.push_back(m.name());
  return names;
}

Host::Host(Options o) : o_(std::move(o)), client_(o_.server, o_.clientID) {
  mqtt::connect_options c;
  if (o_.server.starts_with("ssl://")) {
    mqtt::ssl_options ssl;
    ssl.set_trust_store(o_.caFile);
    if (!o_.certFile.empty()) ssl.set_key_store(o_.certFile);
    if (!o_.keyFile.empty()) ssl.set_private_key(o_.keyFile);
    c.set_ssl(ssl);
  }
  c.set_clean_session(true);
  // Installed before connecting, so a message that follows the subscription at once already finds
  // its handler.
  client_.set_message_callback([this](mqtt::const_message_ptr m) {
    Seen s{m->get_topic(), {}};
    s.payload.ParseFromString(m->get_payload_str());
    std::function<void(const Seen&, const std::vector<std::string>&)> cb;
    std::vector<std::string> found;
    {
      std::lock_guard lk(mu_);
      if (closing_) return;
      found = check(s);
      seen_.push_back(s);
      // Copied under the lock but called after it is released, so the callback may itself use
      // methods that take mu_, such as faults().
      cb = onMessage_;
      cv_.notify_all();
    }
    if (cb) cb(s, found);
  });
  if (!client_.connect(c)->wait_for(30s)) throw std::runtime_error("primary host: connect timed out");
  if (!client_.subscribe("spBv1.0/" + o_.group + "/#", 1)->wait_for(30s))
    throw std::runtime_error("primary host: subscribe timed out");
}

Host::~Host() {
  try {
    client_.disconnect()->wait_for(5s);
  } catch (...) {
  }
  // What the client's thread recorded is taken under the lock it recorded it
  // with (a large command payload, seen by the host too, is freed here);
  // later messages are dropped.
  std::vector<Seen> seen;
  // Declared after seen and so destroyed before it: mu_ is free again by the time the messages are
  // released.
  std::lock_guard lk(mu_);
  closing_ = true;
  seen.swap(seen_);
}

std::vector<std::string> Host::check(const Seen& s) {
  std::vector<std::string> found;
  auto kind = s.kind();
  // Creates an unborn entry for a node not met before, which is how data or a death without a
  // birth is noticed.
  auto& n = nodes_[s.node()];
  if (kind == "NBIRTH") {
    if (s.payload.seq() != 0) found.push_back(fmt::format("{}: NBIRTH with seq {}", s.node(), s.payload.seq()));
    // A birth replaces the whole state, so metric names from an earlier birth are forgotten. The
    // next number due is 1 even if this birth carried a wrong seq.
    n = {true, s.bdSeq(), 1, {}};
    for (const auto& m : s.payload.metrics()) n.types[m.name()] = m.datatype();
  } else if (kind == "NDATA") {
    if (!n.born) {
      found.push_back(fmt::format("{}: NDATA seq {} without a birth", s.node(), s.payload.seq()));
    } else if (s.payload.seq() != n.nextSeq) {
      found.push_back(fmt::format("{}: NDATA seq {} where {} was due", s.node(), s.payload.seq(), n.nextSeq));
    }
    // Counts on from the number received, not the one expected, so a single gap gives a single
    // fault: after 1, a 3 is reported and 4 is due next. After 255 comes 0.
    n.nextSeq = (s.payload.seq() + 1) % 256;
    for (const auto& m : s.payload.metrics()) {
      auto t = n.types.find(m.name());
      // A metric name the birth did not announce is not a fault here.
      if (n.born && t != n.types.end() && t->second != m.datatype())
        found.push_back(fmt::format("{}: NDATA {} of datatype {} after NBIRTH datatype {}", s.node(), m.name(),
                                    m.datatype(), t->second));
    }
  } else if (kind == "NDEATH") {
    if (!n.born)
      found.push_back(fmt::format("{}: NDEATH bdSeq {} without a birth", s.node(), s.bdSeq()));
    else if (s.bdSeq() != n.bdSeq)
      found.push_back(fmt::format("{}: NDEATH bdSeq {} after NBIRTH bdSeq {}", s.node(), s.bdSeq(), n.bdSeq));
    // Only the born flag is cleared: a second death is reported as one without a birth, while
    // birthType still answers from the last birth.
    n.born = false;
  }
  faults_.insert(faults_.end(), found.begin(), found.end());
  return found;
}

void Host::state(bool online) {
  // Doubled braces are literal ones in fmt, giving for example
  // {"online":true,"timestamp":1700000000000}.
  std::string body = fmt::format(R"({{"online":{},"timestamp":{}}})", online, nowMs());
  client_.publish(mqtt::make_message("spBv1.0/STATE/" + o_.hostID, body, 1, true))->wait_for(30s);
}

void Host::publish(const std::string& topic, const std::string& bytes, bool retained) {
  client_.publish(mqtt::make_message(topic, bytes, 1, retained))->wait_for(30s);
}

void Host::ncmdPayload(const std::string& node, const spb::Payload& p) {
  std::string bytes;
  p.SerializeToString(&bytes);
  publish("spBv1.0/" + o_.group + "/NCMD/" + node, bytes);
}

void Host::ncmd(const std::string& node, const std::string& name, bool value, const std::string& taskID) {
  spb::Payload p;
  p.set_timestamp(static_cast<std::uint64_t>(nowMs()));
  auto* m = p.add_metrics();
  m->set_name(name);
  m->set_datatype(remoteagent::proto::Boolean);
  m->set_boolean_value(value);
  // Keys and values are parallel lists, so each add_keys needs its add_values in the same order.
  m->mutable_properties()->add_keys("taskId");
  m->mutable_properties()->add_values()->set_string_value(taskID);
  ncmdPayload(node, p);
}

void Host::onMessage(std::function<void(const Seen&, const std::vector<std::string>&)> f) {
  std::lock_guard lk(mu_);
  onMessage_ = std::move(f);
}

std::optional<Seen> Host::next(const std::string& kind, std::chrono::seconds limit) {
  std::unique_lock lk(mu_);
  // One deadline for the whole call: messages of other kinds wake the loop but do not extend the
  // wait.
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    while (read_ < seen_.size()) {
      // The cursor also moves past messages of other kinds, so a later next() will not return
      // them; nextAt and since still can.
      const auto& s = seen_[read_++];
      if (s.kind() == kind) return s;
    }
    // A timeout ends the wait only when nothing is unread, since a message may be recorded just as
    // the time runs out.
    if (cv_.wait_until(lk, until) == std::cv_status::timeout && read_ >= seen_.size()) return std::nullopt;
  }
}

// Leaves read_ alone, so it can look back without disturbing a sequence of next() calls.
std::optional<Seen> Host::nextAt(std::size_t from, const std::string& kind) {
  std::lock_guard lk(mu_);
  for (std::size_t i = from; i < seen_.size(); ++i)
    if (seen_[i].kind() == kind) return seen_[i];
  return std::nullopt;
}

std::vector<std::string> Host::kindsSince(std::size_t from) {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (std::size_t i = from; i < seen_.size(); ++i)
    if (seen_[i].kind() != "NCMD") out.push_back(seen_[i].kind());
  return out;
}

std::vector<Seen> Host::since(std::size_t from) {
  std::lock_guard lk(mu_);
  // Also keeps begin() + from within the vector when from lies beyond the end.
  if (from >= seen_.size()) return {};
  return std::vector<Seen>(seen_.begin() + static_cast<std::ptrdiff_t>(from), seen_.end());
}

std::size_t Host::mark() {
  std::lock_guard lk(mu_);
  read_ = seen_.size();
  return read_;
}

std::optional<std::uint32_t> Host::birthType(const std::string& node, const std::string& name) {
  std::lock_guard lk(mu_);
  auto n = nodes_.find(node);
  if (n == nodes_.end()) return std::nullopt;
  auto t = n->second.types.find(name);
  if (t == n->second.types.end()) return std::nullopt;
  return t->second;
}

std::vector<std::string> Host::faults() {
  std::lock_guard lk(mu_);
  return faults_;
}

}  // namespace sphost
