/*
 * Moves files over HTTP and compares JSON texts. Both uploads check that the file opens, describe
 * it in httpc options and go through sendUpload, which enforces the minimum rate from the progress
 * callback; the callers then judge the status. A download runs a second thread beside the request,
 * as no chunk callback comes while no data arrives: the callbacks record the answer and the bytes,
 * and the watchdog reads them once a period and aborts through a shared stop source.
 */
#include "zne-core/pkg/utils/utils.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <stop_token>
#include <thread>

#include <nlohmann/json.hpp>

#include "vyrclient/internal/server/server.hpp"
#include "vyrclient/internal/util/http.hpp"
#include "zne-core/internal/base/plainlog.hpp"
#include "zne-core/internal/httpc/httpc.hpp"
#include "zne-core/internal/seam/seam.hpp"
#include "zne-core/internal/base/json.hpp"

namespace utils {

namespace {

httpc::HeaderList canonical(const Headers& headers) {
  httpc::HeaderList out;
  for (const auto& [k, v] : headers) out.emplace_back(util::canonicalHeaderKey(k), v);
  return out;
}

bool equalJSON(const nlohmann::json& a, const nlohmann::json& b) {
  // Numbers go before the type check because the library stores integers and floating-point values
  // as different types, so 1 and 1.0 would fail it.
  if (a.is_number() && b.is_number()) return a.get<double>() == b.get<double>();
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    // The sizes are equal here, so finding each key of a in b proves that both have the same keys,
    // in whatever order.
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !equalJSON(*it, *other)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!equalJSON(a[i], b[i])) return false;
    return true;
  }
  return a == b;
}

}  // namespace

std::string StatusLine(int code) {
  static const std::map<int, const char*> reasons = {
      {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {204, "No Content"}, {301, "Moved Permanently"},
      {302, "Found"}, {304, "Not Modified"}, {400, "Bad Request"}, {401, "Unauthorized"}, {403, "Forbidden"},
      {404, "Not Found"}, {405, "Method Not Allowed"}, {409, "Conflict"}, {413, "Request Entity Too Large"},
      {415, "Unsupported Media Type"}, {417, "Expectation Failed"}, {500, "Internal Server Error"},
      {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"}};
  auto it = reasons.find(code);
  return std::to_string(code) + " " + (it != reasons.end() ? it->second : "status code " + std::to_string(code));
}

namespace {

// The bounds of a transfer: the connection (with TLS) within 30 s, then no
// whole period without progress (a download also needs kMinRate bytes per
// second over every period); the total time is not bounded.
constexpr std::chrono::seconds kConnectLimit{30};
constexpr std::chrono::seconds kPeriod{60};
constexpr std::uint64_t kMinRate = 1024;  // bytes per second
// Of an upload's answer only this much is read: enough for an error text.
constexpr std::size_t kUploadAnswerKeep = 4096;

struct Sent {
  int status = 0;
  std::string body;  // the answer's first kUploadAnswerKeep bytes
};

// One upload within the bounds of a transfer (while the file is sent, at
// least kMinRate bytes per second over every period; then the answer
// within a period), ended at once by `stop`.
base::Result<Sent> sendUpload(std::string_view method, std::string_view url, const httpc::HeaderList& headers,
                              httpc::Options o, std::stop_token stop) {
  const auto period = seam::scaled(kPeriod);
  o.connectTimeout = kConnectLimit;
  o.stallTimeout = std::chrono::duration_cast<std::chrono::milliseconds>(period);
  o.stop = std::move(stop);
  Sent out;
  // An error status does not end the request here, because the form upload quotes the answer's
  // text in its error.
  o.onHeaders = [&](int code, const httpc::HeaderList&) {
    out.status = code;
    return true;
  };
  // With 4000 bytes held, a chunk of 200 adds only 96, and the false returned at 4096 ends the
  // request.
  o.onChunk = [&](std::string_view chunk) {
    out.body.append(chunk.substr(0, kUploadAnswerKeep - out.body.size()));
    return out.body.size() < kUploadAnswerKeep;
  };
  auto from = std::chrono::steady_clock::now();
  std::uint64_t sentBefore = 0;
  bool slow = false;
  // A measuring window opens at `from` with `sentBefore` bytes. The first call after a full period
  // compares the bytes gained with the minimum for the time really passed: 61440 for 60000 ms, or
  // 92160 if the call comes at 90000 ms. Then a new window opens, so an early burst cannot make up
  // for a later slow period.
  o.onProgress = [&](std::uint64_t now, std::uint64_t total) {
    auto at = std::chrono::steady_clock::now();
    if (total == 0 || now >= total) {  // nothing (more) to send: the stall limit holds
      from = at;
      sentBefore = now;
      return true;
    }
    if (at - from < period) return true;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at - from).count();
    slow = now - sentBefore < kMinRate * static_cast<std::uint64_t>(ms) / 1000;
    from = at;
    sentBefore = now;
    return !slow;
  };
  auto r = httpc::request(method, url, headers, {}, o);
  // Tested before r, whose own error would not tell that the rate was the reason.
  if (slow) return base::failf("write: less than %d B/s for a whole period, upload stopped", kMinRate);
  // The rest of a long answer is not read: its status is known.
  if (!r && !(r.error().kind == httpc::Error::Kind::Aborted && out.status != 0)) return base::fail(r.error().text);
  return out;
}

}  // namespace

base::Status TarFileUploadRequest(std::string_view url, std::string_view path, std::stop_token stop) {
  // Sent from the file as it is read: the archive is never whole in memory.
  if (std::ifstream f{std::string(path), std::ios::binary}; !f) return base::fail(base::errnoError("open", path, errno));
  httpc::Options o;
  o.uploadFrom = std::string(path);
  auto r = sendUpload("PUT", url, {{"Content-Type", "application/x-compressed-tar"}}, std::move(o), std::move(stop));
  if (!r) return base::fail(r.error());
  if (r->status != 200) return base::failf("bad status: %s", StatusLine(r->status));
  return {};
}

base::Status NewfileUploadRequest(std::string_view url, std::string_view method, std::string_view path,
                                  const Headers& headers, const Headers& fields, std::stop_token stop) {
  // The file part is read from the file while it is sent: an archive of
  // tens of megabytes is never held in memory.
  if (std::ifstream f{std::string(path), std::ios::binary}; !f) return base::fail(base::errnoError("open", path, errno));
  httpc::Options o;
  httpc::FormPart file = httpc::FormPart::fileFromPath("file", std::string(path), "application/octet-stream");
  // The form carries only the last path component: /a/conf.tar.gz is sent as conf.tar.gz.
  file.filename = std::filesystem::path(path).filename().string();
  o.form.push_back(std::move(file));
  for (const auto& [k, v] : fields) o.form.push_back(httpc::FormPart::field(k, v));
  auto r = sendUpload(method, url, canonical(headers), std::move(o), std::move(stop));
  if (!r) return base::failf("CreateFormFile request fail. msg:%v", r.error().message());
  if (r->status != 200)
    return base::failf("CreateFormFile request fail. err:%v",
                       base::sprintf("bad status: %s, msg: %s", StatusLine(r->status), r->body));
  return {};
}

base::Status DownloadFile(std::string_view path, std::string_view url, const Headers& headers) {
  // The explicit 0 selects the overload below; with three arguments this function would call
  // itself without end.
  return DownloadFile(path, url, headers, 0);
}

base::Status DownloadFile(std::string_view path, std::string_view url, const Headers& headers,
                          std::uint64_t maxBytes, std::stop_token stop) {
  // O_TRUNC acts before the request is made, so earlier content is gone even when the server
  // refuses.
  int fd = ::open(std::string(path).c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return base::fail(base::errnoError("open", path, errno));
  writeCounter counter;
  // The caller's token and the watchdog both stop the request through this one source. If `stop`
  // was requested already, the callback runs inside its own constructor and the request starts
  // with a stopped token.
  std::stop_source abort;
  std::stop_callback callerStop(stop, [&abort] { abort.request_stop(); });
  std::mutex mu;
  std::condition_variable cv;
  bool finished = false, answered = false;
  enum class Cut { None, Silent, Stalled, Slow } cut = Cut::None;  // under mu
  int status = 0;
  std::string writeErr;

  httpc::Options o;
  o.stop = abort.get_token();
  o.connectTimeout = kConnectLimit;  // as every cloud call; the answer's wait (scaled) covers it too
  o.onHeaders = [&](int code, const httpc::HeaderList&) {
    status = code;
    // A refused status ends the request before its body can reach the file. `answered` stays
    // false, so the watchdog is released by `finished` instead.
    if (code < 200 || code > 299) return false;
    {
      std::lock_guard lk(mu);
      answered = true;
    }
    cv.notify_all();
    return true;
  };
  bool tooLarge = false;
  o.onChunk = [&](std::string_view chunk) {
    // A chunk that would pass the limit is dropped whole: with a limit of 100 and 90 bytes
    // written, 10 more are accepted, but 20 are refused and the file keeps 90.
    if (maxBytes && counter.Total.load() + chunk.size() > maxBytes) {
      tooLarge = true;
      return false;
    }
    std::string_view rest = chunk;
    // write may take only part of the data or be interrupted by a signal, so the loop continues
    // with the rest.
    while (!rest.empty()) {
      ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        writeErr = base::errnoError("write", path, errno).message();
        return false;
      }
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    // Counted after the whole chunk is written, so the limit and the watchdog work with bytes
    // already in the file. Total is atomic because the watchdog reads it from its own thread.
    counter.Write(chunk);
    return true;
  };

  // The watchdog runs from the start: first the wait for the answer, then
  // one check of the body's progress per period.
  std::jthread watchdog([&] {
    const auto period = seam::scaled(kPeriod);
    // Called with mu held, since both waits return with the lock taken; that is what guards `cut`.
    auto stopWith = [&](Cut why) {
      cut = why;
      abort.request_stop();
      base::plainlog::print("download stopped");
    };
    std::unique_lock lk(mu);
    if (!cv.wait_for(lk, period, [&] { return finished || answered; })) return stopWith(Cut::Silent);
    for (;;) {
      if (finished) return;
      // Count and time are read anew for each round, so every period is judged alone.
      std::uint64_t before = counter.Total.load();
      auto from = std::chrono::steady_clock::now();
      if (cv.wait_for(lk, period, [&] { return finished; })) return;
      std::uint64_t now = counter.Total.load();
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - from).count();
      // Zero bytes would fail the rate test as well, so this check goes first to give a stall its
      // own message.
      if (now == before) return stopWith(Cut::Stalled);
      if (now - before < kMinRate * static_cast<std::uint64_t>(ms) / 1000) return stopWith(Cut::Slow);
      base::plainlog::printf("Downloading... %d B complete", now);
    }
  });

  auto r = httpc::request("GET", url, canonical(headers), {}, o);
  {
    // Changed under mu, so the watchdog cannot test its condition, miss the notification and sleep
    // out a whole period.
    std::lock_guard lk(mu);
    finished = true;
  }
  cv.notify_all();
  // After the join the watchdog can no longer write `cut`, so it is read below without the lock.
  watchdog.join();
  ::close(fd);

  // The status goes first because onHeaders itself ended the request, and r would report only
  // that. The other known reasons also go before r's own text. A cut that comes just as the
  // request succeeds is ignored, since r decides.
  if (status != 0 && (status < 200 || status > 299)) return base::failf("code:%d", status);
  if (!r) {
    if (!writeErr.empty()) return base::fail(writeErr);
    if (tooLarge) return base::failf("file larger than %d bytes, download stopped", maxBytes);
    switch (cut) {
      case Cut::Silent:
        return base::failf("no answer from the server within %d s, download stopped", kPeriod.count());
      case Cut::Stalled:
        return base::fail("read: no data for a whole period, download stopped");
      case Cut::Slow:
        return base::failf("read: less than %d B/s for a whole period, download stopped", kMinRate);
      case Cut::None:
        break;
    }
    return base::fail(r.error().text);
  }
  return {};
}

// A null part becomes an error; otherwise name and bytes are copied, so the result does not depend
// on the part's lifetime.
base::Result<UploadedFile> GetFileFromMultpartFile(const server::FormFile* part) {
  if (!part) return base::fail("open cert: no such file part");
  return UploadedFile{part->filename, part->data};
}

// The first text is parsed first, so when both are malformed the error names string 1.
base::Result<bool> AreEqualJSON(std::string_view s1, std::string_view s2) {
  nlohmann::json a, b;
  try {
    a = base::parseJsonOrThrow<nlohmann::json>(s1);
  } catch (const nlohmann::json::exception& e) {
    return base::failf("Error mashalling string 1 :: %s", e.what());
  }
  try {
    b = base::parseJsonOrThrow<nlohmann::json>(s2);
  } catch (const nlohmann::json::exception& e) {
    return base::failf("Error mashalling string 2 :: %s", e.what());
  }
  return equalJSON(a, b);
}

}  // namespace utils
