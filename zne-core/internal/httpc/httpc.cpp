/*
 * Carries out one HTTP request per call on fresh curl handles and gives back the answer or a typed
 * error. request() validates its input, translates the options into curl settings and drives a
 * multi handle in a loop until the transfer ends or a stop request arrives. During the loop curl
 * calls headerCb, writeCb and progressCb, which share one Transfer on request()'s stack: they fill
 * the response, feed the caller's callbacks and set a flag when they end the transfer. request()
 * then looks at those flags before curl's own result code to choose the error kind.
 */
#include "zne-core/internal/httpc/httpc.hpp"

#include <unistd.h>

#include <curl/curl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>

#include "zne-core/internal/seam/seam.hpp"

namespace httpc {
namespace {

// The longest line handed to onLine (a line without end is an error beyond).
constexpr std::size_t kMaxLineBytes = 4 * 1024 * 1024;

// The sizes are compared first because std::equal would otherwise read past a shorter b. The casts
// matter too: tolower is undefined for a negative char.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The result is a view into the caller's buffer. The back also loses "\r\n", since curl passes
// header lines with their line end.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

void globalInit() {
  // Threads that make their first request at the same time wait here until the one initialisation
  // is done.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct MimeDeleter {
  void operator()(curl_mime* m) const { curl_mime_free(m); }
};
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// State shared with curl's callbacks during one transfer.
struct Transfer {
  // Borrowed from the caller of request(), which blocks until the transfer is over.
  const Options* opt = nullptr;
  Response response;
  // For onLine: the received text that has no newline yet.
  std::string lineBuf;
  // Borrowed: request() owns the handle and closes it.
  std::FILE* file = nullptr;
  bool fileFailed = false;
  bool aborted = false;       // a caller callback asked to stop
  bool headersSent = false;   // onHeaders was called
  bool inHeaders = true;
  bool head = false;          // a HEAD request: no body follows its headers
  std::uint64_t received = 0;     // body bytes taken so far
  std::size_t headerBytes = 0;    // status lines and headers so far
  bool tooLarge = false;          // over maxBodyBytes or kMaxHeaderBytes
  std::uint64_t tooLargeLimit = 0;

  // Marks the transfer as over `limit`; false (stop) for the callbacks.
  bool overLimit(std::uint64_t limit) {
    tooLarge = true;
    tooLargeLimit = limit;
    return false;
  }

  bool deliverLine(std::string_view line) {
    // One '\r' at most is removed, so "a\r\r" arrives as "a\r".
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return opt->onLine(line);
  }

  bool body(const char* data, std::size_t n) {
    // The limit is compared with the room left, and min() keeps that subtraction from wrapping.
    // With a limit of 10 and 8 bytes received, a chunk of 2 passes and a chunk of 3 is refused
    // whole, not cut.
    std::string_view chunk(data, n);
    // Nothing beyond the limit is written, handed on or kept.
    if (opt->maxBodyBytes > 0 && n > opt->maxBodyBytes - std::min(received, opt->maxBodyBytes))
      return overLimit(opt->maxBodyBytes);
    received += n;
    // The first target that is set takes the bytes, in the order file, onChunk, onLine,
    // response.body; the later ones then get nothing.
    if (file) {
      if (std::fwrite(data, 1, n, file) != n) {
        fileFailed = true;
        return false;
      }
      return true;
    }
    if (opt->onChunk) {
      if (!opt->onChunk(chunk)) {
        aborted = true;
        return false;
      }
      return true;
    }
    if (opt->onLine) {
      lineBuf.append(chunk);
      // A chunk can hold several lines or a part of one. "a\nb" delivers "a" and keeps "b", which
      // the next chunk continues.
      std::size_t start = 0;
      for (;;) {
        auto nl = lineBuf.find('\n', start);
        if (nl == std::string::npos) break;
        if (!deliverLine(std::string_view(lineBuf).substr(start, nl - start))) {
          aborted = true;
          return false;
        }
        start = nl + 1;
      }
      // Erased once after the loop, not per line, so the rest of the buffer is moved only once per
      // chunk.
      lineBuf.erase(0, start);
      // A line without end is not held without bound either.
      if (lineBuf.size() > kMaxLineBytes) return overLimit(kMaxLineBytes);
      return true;
    }
    response.body.append(chunk);
    return true;
  }
};

// Returning a count other than n makes curl end the transfer with a write error. That error is the
// same for each cause, so the flags in Transfer hold the real reason.
std::size_t writeCb(char* ptr, std::size_t size, std::size_t nmemb, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * nmemb;
  // The first body bytes prove that the headers are complete. An answer without a body never gets
  // here, so request() makes this call itself at the end.
  if (!t->headersSent && t->opt->onHeaders) {
    t->headersSent = true;
    if (!t->opt->onHeaders(t->response.status, t->response.headers)) {
      t->aborted = true;
      return 0;
    }
  }
  return t->body(ptr, n) ? n : 0;
}

// curl calls this once per complete header line, status lines and the closing blank line included.
std::size_t headerCb(char* ptr, std::size_t size, std::size_t nmemb, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * nmemb;
  std::string_view line(ptr, n);
  // Not reset when a new answer starts, so a chain of redirects shares one header limit.
  t->headerBytes += n;
  if (t->headerBytes > kMaxHeaderBytes) {
    t->overLimit(kMaxHeaderBytes);
    return 0;
  }
  if (line.starts_with("HTTP/")) {
    // A new answer (after 100 Continue or a redirect): start over.
    t->response.headers.clear();
    // The status is the three characters after the first space: "HTTP/1.1 404 Not Found" gives
    // 404.
    auto sp = line.find(' ');
    t->response.status = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    return n;
  }
  // Lines without a colon, such as the blank line that ends the headers, are passed over.
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    auto name = trim(line.substr(0, colon));
    auto value = trim(line.substr(colon + 1));
    // An answer that announces more than the limit ends before its body.
    if (t->opt->maxBodyBytes > 0 && !t->head && iequals(name, "Content-Length")) {
      // A number too big for 64 bits counts as over the limit. A value that is no number is let
      // through here, and body() still counts the bytes that arrive.
      std::uint64_t announced = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), announced);
      if (ec == std::errc::result_out_of_range || (ec == std::errc() && announced > t->opt->maxBodyBytes)) {
        t->overLimit(t->opt->maxBodyBytes);
        return 0;
      }
    }
    t->response.headers.emplace_back(std::string(name), std::string(value));
  }
  return n;
}

int progressCb(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(user);
  // A stop request does not set aborted, so that request() can tell a cancelled call from a
  // callback that returned false.
  if (t->opt->stop.stop_requested()) return 1;
  if (t->opt->onProgress) {
    // Upload figures count only while nothing is known of a download. 500 of 1000 bytes sent
    // reports (500, 1000); once an answer of 20 bytes is announced, the report changes to (0, 20).
    bool upload = dlnow == 0 && dltotal == 0 && (ulnow > 0 || ultotal > 0);
    auto now = static_cast<std::uint64_t>(upload ? ulnow : dlnow);
    auto total = static_cast<std::uint64_t>(upload ? ultotal : dltotal);
    if (!t->opt->onProgress(now, total)) {
      t->aborted = true;
      return 1;
    }
  }
  return 0;
}

std::unexpected<Error> fail(Error::Kind kind, std::string text) { return std::unexpected(Error{kind, std::move(text)}); }

// curl_easy_setopt is variadic and converts nothing, so v must already have the type the option
// expects: 1L and not 1 for a long option, curl_off_t for the _LARGE ones.
template <class T>
bool setopt(CURL* c, CURLoption o, T v) {
  return curl_easy_setopt(c, o, v) == CURLE_OK;
}

bool setBlob(CURL* c, CURLoption o, const std::string& pem) {
  // CURL_BLOB_COPY makes curl keep its own copy, so pem need not outlive this call. The const_cast
  // is there only because the struct takes a non-const pointer.
  curl_blob blob{const_cast<char*>(pem.data()), pem.size(), CURL_BLOB_COPY};
  return curl_easy_setopt(c, o, &blob) == CURLE_OK;
}

bool hasHeader(const HeaderList& h, std::string_view name) {
  return std::any_of(h.begin(), h.end(), [&](const auto& kv) { return iequals(kv.first, name); });
}

}  // namespace

std::string Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return {};
}

std::expected<Response, Error> request(std::string_view method, std::string_view url, const HeaderList& headers,
                                       std::string_view body, const Options& opt) {
  globalInit();
  // The method goes into the request line as it is, so a space or line break in it would change
  // the request.
  if (method.empty() || std::any_of(method.begin(), method.end(), [](char ch) {
        return !(std::isalnum(static_cast<unsigned char>(ch)) || ch == '-' || ch == '_');
      }))
    return fail(Error::Kind::Invalid, "invalid method \"" + std::string(method) + "\"");
  // A line break in a name or value would start another header line, and a colon in a name would
  // move the point where name and value are split.
  for (const auto& [k, v] : headers) {
    if (k.empty() || k.find_first_of(":\r\n") != std::string::npos || v.find_first_of("\r\n") != std::string::npos)
      return fail(Error::Kind::Invalid, "invalid header \"" + k + "\"");
  }
  // Checked before anything is opened, so a call that is already cancelled leaves an existing
  // download file as it was.
  if (opt.stop.stop_requested()) return fail(Error::Kind::Cancelled, "request cancelled");

  // Effective time limit: the earlier of timeout and deadline.
  std::optional<std::chrono::milliseconds> limit;
  if (opt.timeout.count() > 0) limit = opt.timeout;
  if (opt.deadline) {
    // A timeout of 10 s with a deadline 3 s away gives about 3 s. The cast cuts fractions, so less
    // than 1 ms left counts as passed.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*opt.deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return fail(Error::Kind::Timeout, "deadline exceeded");
    if (!limit || left < *limit) limit = left;
  }

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  // Declared after easy and so destroyed before it; the easy handle has been removed from it by
  // then.
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) return fail(Error::Kind::Transport, "curl init failed");
  CURL* c = easy.get();

  Transfer t;
  t.opt = &opt;
  t.head = method == "HEAD";
  // curl writes details here during the transfer. It stays empty when curl has none, hence the
  // test of errbuf[0] below.
  char errbuf[CURL_ERROR_SIZE] = {0};
  // The views need not end in NUL, which curl's string options require. bodyText must also live
  // until the transfer ends, because CURLOPT_POSTFIELDS does not copy.
  std::string urlText(url);
  std::string methodText(method);
  std::string bodyText(body);

  // NOSIGNAL keeps curl from using signals for timeouts, which would disturb other threads.
  // Without NOPROGRESS set to 0, curl would never call progressCb.
  bool ok = setopt(c, CURLOPT_URL, urlText.c_str()) && setopt(c, CURLOPT_ERRORBUFFER, errbuf) &&
            setopt(c, CURLOPT_NOSIGNAL, 1L) && setopt(c, CURLOPT_FORBID_REUSE, 1L) &&
            setopt(c, CURLOPT_WRITEFUNCTION, writeCb) && setopt(c, CURLOPT_WRITEDATA, &t) &&
            setopt(c, CURLOPT_HEADERFUNCTION, headerCb) && setopt(c, CURLOPT_HEADERDATA, &t) &&
            setopt(c, CURLOPT_NOPROGRESS, 0L) && setopt(c, CURLOPT_XFERINFOFUNCTION, progressCb) &&
            setopt(c, CURLOPT_XFERINFODATA, &t);
  if (!ok) return fail(Error::Kind::Invalid, "curl setup failed");

  // A failure must end the call here, or the request would go to the URL's host instead of the
  // socket.
  if (!opt.unixSocket.empty() && !setopt(c, CURLOPT_UNIX_SOCKET_PATH, opt.unixSocket.c_str()))
    return fail(Error::Kind::Invalid, "unix socket path not supported");
  if (opt.noProxy) setopt(c, CURLOPT_PROXY, "");
  if (opt.followRedirects) setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  if (limit) setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(1, limit->count())));
  if (opt.connectTimeout.count() > 0) setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opt.connectTimeout.count()));
  if (opt.stallTimeout.count() > 0) {
    setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // curl takes whole seconds here, so the time is rounded up: 1000 ms gives 1 and 1500 ms gives
    // 2.
    setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(std::max<long long>(1, (opt.stallTimeout.count() + 999) / 1000)));
  }

  // TLS.
  if (opt.insecure) {
    setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
    setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  if (opt.caFile.empty() && opt.caPem.empty() && !seam::root().empty()) {
    // Under a relocated root (tests), the system's trusted roots are the
    // relocated bundle when the root has one.
    std::string bundle = seam::path("/etc/ssl/certs/ca-certificates.crt");
    // Without a readable bundle curl's default stays in force. curl copies the path, so bundle may
    // go out of scope.
    if (::access(bundle.c_str(), R_OK) == 0) setopt(c, CURLOPT_CAINFO, bundle.c_str());
  }
  if (!opt.caFile.empty() && !setopt(c, CURLOPT_CAINFO, opt.caFile.c_str()))
    return fail(Error::Kind::Invalid, "CA file option rejected");
  if (!opt.caPem.empty() && !setBlob(c, CURLOPT_CAINFO_BLOB, opt.caPem))
    return fail(Error::Kind::Invalid, "CA PEM option rejected");
  if (!opt.certFile.empty()) setopt(c, CURLOPT_SSLCERT, opt.certFile.c_str());
  if (!opt.certPem.empty() && !setBlob(c, CURLOPT_SSLCERT_BLOB, opt.certPem))
    return fail(Error::Kind::Invalid, "client certificate PEM option rejected");
  if (!opt.certFile.empty() || !opt.certPem.empty()) setopt(c, CURLOPT_SSLCERTTYPE, "PEM");
  if (!opt.keyFile.empty()) setopt(c, CURLOPT_SSLKEY, opt.keyFile.c_str());
  if (!opt.keyPem.empty() && !setBlob(c, CURLOPT_SSLKEY_BLOB, opt.keyPem))
    return fail(Error::Kind::Invalid, "client key PEM option rejected");
  if (!opt.keyFile.empty() || !opt.keyPem.empty()) setopt(c, CURLOPT_SSLKEYTYPE, "PEM");
  if (!opt.keyPassword.empty()) setopt(c, CURLOPT_KEYPASSWD, opt.keyPassword.c_str());

  // Body and method.
  std::unique_ptr<curl_mime, MimeDeleter> mime;
  // Declared outside the branch because curl reads from it during the transfer.
  std::unique_ptr<std::FILE, FileCloser> upload;
  if (!opt.uploadFrom.empty()) {
    if (!opt.form.empty()) return fail(Error::Kind::Invalid, "a form and an upload file in one request");
    upload.reset(std::fopen(opt.uploadFrom.c_str(), "rb"));
    // The size is taken from the open handle, so it belongs to the very file that is sent.
    // Directories and pipes are refused, as they have no fixed size to announce.
    struct stat st{};
    if (!upload || ::fstat(::fileno(upload.get()), &st) != 0 || !S_ISREG(st.st_mode))
      return fail(Error::Kind::Invalid, "cannot read upload file " + opt.uploadFrom);
    setopt(c, CURLOPT_POST, 1L);
    // The unary plus turns the lambda into a plain function pointer, which a variadic call needs.
    setopt(c, CURLOPT_READFUNCTION, +[](char* buf, size_t size, size_t n, void* f) -> size_t {
      return std::fread(buf, size, n, static_cast<std::FILE*>(f));
    });
    setopt(c, CURLOPT_READDATA, upload.get());
    setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(st.st_size));
    // This changes only the method word. A PUT still runs as curl's POST transfer, which sends the
    // body.
    setopt(c, CURLOPT_CUSTOMREQUEST, methodText.c_str());
  } else if (!opt.form.empty()) {
    mime.reset(curl_mime_init(c));
    for (const auto& p : opt.form) {
      curl_mimepart* part = curl_mime_addpart(mime.get());
      curl_mime_name(part, p.name.c_str());
      if (!p.path.empty()) {
        if (curl_mime_filedata(part, p.path.c_str()) != CURLE_OK)
          return fail(Error::Kind::Invalid, "cannot read form file " + p.path);
        // This must come after curl_mime_filedata, which sets the file's base name as the file
        // name.
        if (!p.filename.empty()) curl_mime_filename(part, p.filename.c_str());
      } else {
        // The data is copied, and the explicit size lets it contain NUL bytes.
        curl_mime_data(part, p.value.data(), p.value.size());
        if (!p.filename.empty()) curl_mime_filename(part, p.filename.c_str());
      }
      if (!p.contentType.empty()) curl_mime_type(part, p.contentType.c_str());
    }
    setopt(c, CURLOPT_MIMEPOST, mime.get());
    if (methodText != "POST") setopt(c, CURLOPT_CUSTOMREQUEST, methodText.c_str());
  } else if (methodText == "GET" && bodyText.empty()) {
    setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (methodText == "HEAD") {
    setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    // POST, PUT and PATCH announce a length of 0 when the body is empty, while a DELETE without a
    // body sends none. A GET with a body also lands here.
    bool sendsBody = !bodyText.empty() || methodText == "POST" || methodText == "PUT" || methodText == "PATCH";
    if (sendsBody) {
      setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bodyText.size()));
      setopt(c, CURLOPT_POSTFIELDS, bodyText.data());
    }
    setopt(c, CURLOPT_CUSTOMREQUEST, methodText.c_str());
  }

  // Headers. curl's own defaults that the caller did not ask for are dropped
  // (form-urlencoded content type, Expect: 100-continue).
  curl_slist* raw = nullptr;
  auto append = [&](const std::string& line) {
    // On failure curl_slist_append returns null and leaves the old list intact, so raw changes
    // only on success and keeps the earlier nodes.
    if (auto* n = curl_slist_append(raw, line.c_str())) raw = n;
  };
  // curl sends "Name;" as a header with an empty value, whereas "Name:" would remove the header.
  // {"X-Id", ""} therefore becomes "X-Id;".
  for (const auto& [k, v] : headers) append(v.empty() ? k + ";" : k + ": " + v);
  // With a form, curl's Content-Type must stay, because it carries the boundary.
  if (opt.form.empty() && !hasHeader(headers, "Content-Type")) append("Content-Type:");
  if (!hasHeader(headers, "Expect")) append("Expect:");
  if (opt.closeConnection && !hasHeader(headers, "Connection")) append("Connection: close");
  std::unique_ptr<curl_slist, SlistDeleter> slist(raw);
  setopt(c, CURLOPT_HTTPHEADER, slist.get());

  // Download target.
  std::unique_ptr<std::FILE, FileCloser> file;
  if (!opt.downloadTo.empty()) {
    // Opening truncates the file, so it comes after the option checks: a request refused there
    // leaves the old content alone.
    file.reset(std::fopen(opt.downloadTo.c_str(), "wb"));
    if (!file) return fail(Error::Kind::File, "cannot open " + opt.downloadTo + ": " + std::strerror(errno));
    t.file = file.get();
  }
  auto dropFile = [&] {
    if (file) {
      file.reset();
      std::error_code ec;
      std::filesystem::remove(opt.downloadTo, ec);
    }
  };

  // Run the transfer on a multi handle so that a stop request wakes it at once.
  if (curl_multi_add_handle(multi.get(), c) != CURLM_OK) return fail(Error::Kind::Transport, "curl multi add failed");
  std::optional<std::stop_callback<std::function<void()>>> wake;
  if (opt.stop.stop_possible()) {
    // The callback runs on the thread that requests the stop. curl_multi_wakeup is the multi
    // function that may be called while another thread uses the handle.
    CURLM* m = multi.get();
    wake.emplace(opt.stop, std::function<void()>([m] { curl_multi_wakeup(m); }));
  }
  CURLcode result = CURLE_OK;
  bool cancelled = false;
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi.get(), &running);
    if (mc != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
    // Tested before the end of the transfer, so a stop that arrives in the last round is still
    // reported as cancelled.
    if (opt.stop.stop_requested()) {
      cancelled = true;
      break;
    }
    if (running == 0) {
      int left = 0;
      // curl_multi_perform returning OK says only that the handle worked; the transfer's own
      // result comes in this message.
      while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
        if (msg->msg == CURLMSG_DONE) result = msg->data.result;
      }
      break;
    }
    // Sleeps until there is socket activity, a wakeup or 1000 ms have passed. A wakeup sent just
    // before this call is not lost: it makes the poll return at once.
    curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
  }
  // Destroying the callback waits for one that is running on another thread, so no wakeup can
  // reach the multi handle once it is torn down.
  wake.reset();
  curl_multi_remove_handle(multi.get(), c);

  // progressCb can notice the stop before the loop does; curl then reports an abort by callback.
  if (cancelled || (result == CURLE_ABORTED_BY_CALLBACK && opt.stop.stop_requested())) {
    dropFile();
    return fail(Error::Kind::Cancelled, "request cancelled");
  }
  if (result != CURLE_OK) {
    dropFile();
    std::string text = curl_easy_strerror(result);
    if (errbuf[0]) text += std::string(": ") + errbuf;
    if (t.tooLarge) return fail(Error::Kind::TooLarge, tooLargeText(t.tooLargeLimit));
    if (t.fileFailed) return fail(Error::Kind::File, "cannot write " + opt.downloadTo);
    if (t.aborted) return fail(Error::Kind::Aborted, "request stopped by the caller");
    switch (result) {
      case CURLE_OPERATION_TIMEDOUT:
        return fail(Error::Kind::Timeout, text);
      case CURLE_URL_MALFORMAT:
      case CURLE_UNSUPPORTED_PROTOCOL:
      case CURLE_BAD_FUNCTION_ARGUMENT:
        return fail(Error::Kind::Invalid, text);
      default:
        return fail(Error::Kind::Transport, text);
    }
  }
  // The answer may end without a newline; the rest in the buffer is the last line.
  if (opt.onLine && !t.lineBuf.empty()) t.deliverLine(t.lineBuf);
  // Answers without body bytes, such as those to HEAD, have not reached writeCb, so onHeaders is
  // still due.
  if (!t.headersSent && opt.onHeaders) opt.onHeaders(t.response.status, t.response.headers);
  if (file) {
    // fwrite only buffers, so a full disk may show up no earlier than this flush.
    if (std::fflush(file.get()) != 0) {
      dropFile();
      return fail(Error::Kind::File, "cannot write " + opt.downloadTo);
    }
    file.reset();
  }
  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  t.response.status = static_cast<int>(code);
  return std::move(t.response);
}

std::string tooLargeText(std::uint64_t limit) {
  // The largest unit that divides the limit evenly is used: 262144 gives "256 KiB", 1500 gives
  // "1500 bytes".
  std::string size = limit % (1024 * 1024) == 0 ? std::to_string(limit / (1024 * 1024)) + " MiB"
                     : limit % 1024 == 0         ? std::to_string(limit / 1024) + " KiB"
                                                 : std::to_string(limit) + " bytes";
  return "answer larger than " + size + " (limit " + std::to_string(limit) + " bytes)";
}

std::string escape(std::string_view s, bool keepSlash) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // The bytes are read as unsigned, so that c >> 4 stays within the 16 digits: 0xC3 gives "%C3", a
  // space "%20".
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || (keepSlash && c == '/')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace httpc
