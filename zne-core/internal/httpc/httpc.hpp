#pragma once
// The one HTTP client of the system (libcurl underneath).
//
//   httpc::Options o;
//   o.unixSocket = "/run/zne/services.sock";
//   o.timeout = std::chrono::seconds(10);
//   auto r = httpc::request("POST", "http://unix/services/auth",
//                           {{"Content-Type", "application/json"}}, body, o);
//   if (!r) log(r.error().text); else use(r->status, r->body);
//
// Every call opens its own connection and closes it afterwards; there are no
// retries inside. Safe to call from any number of threads.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace httpc {

// Request or response headers, in order; names as given (compare without case).
using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Response {
  int status = 0;
  HeaderList headers;  // the final answer's headers
  std::string body;

  // First value of a header (case-insensitive), "" when absent.
  std::string header(std::string_view name) const;
};

struct Error {
  enum class Kind {
    Invalid,    // the request could not be built (bad URL, method, option)
    Transport,  // connect, TLS, send or receive failed
    Timeout,    // deadline or timeout passed
    Cancelled,  // the stop token was requested
    Aborted,    // a streaming or progress callback asked to stop
    File,       // the download target could not be written
    TooLarge,   // the answer's body (or headers) passed Options::maxBodyBytes
  };
  Kind kind = Kind::Transport;
  std::string text;  // readable reason, e.g. "Couldn't connect to server: ..."
};

// One part of a multipart/form-data body.
struct FormPart {
  std::string name;
  std::string value;        // text field value, or the file's bytes when `filename` is set and `path` is empty
  std::string filename;     // set for a file part ("" = text field)
  std::string path;         // file part read from this file (the file name defaults to its base name)
  std::string contentType;  // "" = curl's default ("application/octet-stream" for files)

  static FormPart field(std::string name, std::string value) { return {std::move(name), std::move(value), {}, {}, {}}; }
  static FormPart fileFromPath(std::string name, std::string path, std::string contentType = {}) {
    return {std::move(name), {}, {}, std::move(path), std::move(contentType)};
  }
  static FormPart fileFromBytes(std::string name, std::string filename, std::string bytes, std::string contentType = {}) {
    return {std::move(name), std::move(bytes), std::move(filename), {}, std::move(contentType)};
  }
};

struct Options {
  // Dial this unix socket instead of the URL's host ("http://unix/path").
  std::string unixSocket;

  // TLS. Server certificates are verified against the system roots unless a
  // CA file or PEM pool is given, or `insecure` is set.
  std::string caFile;     // file with one or more PEM certificates
  std::string caPem;      // PEM certificates in memory
  std::string certFile;   // client certificate (PEM)
  std::string certPem;
  std::string keyFile;    // client private key (PEM)
  std::string keyPem;
  std::string keyPassword;
  bool insecure = false;  // skip server certificate and host name checks

  // Limits. `timeout` bounds the whole call (0 = none), `connectTimeout` the
  // connect phase; `deadline` is an absolute end (the earlier one wins).
  std::chrono::milliseconds timeout{0};
  std::chrono::milliseconds connectTimeout{0};
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // Give up when fewer than 1 byte/s arrive for this long (0 = off).
  std::chrono::milliseconds stallTimeout{0};

  // Aborts the transfer when requested (Error::Kind::Cancelled).
  std::stop_token stop;

  // Most bytes of the answer's body taken, whichever way it is read
  // (Response::body, onChunk, onLine, downloadTo); 0 = no limit. An answer
  // announcing more (Content-Length) or sending more ends at once with
  // Error::Kind::TooLarge; nothing beyond the limit is kept. The answer's
  // headers are always bounded (kMaxHeaderBytes).
  std::uint64_t maxBodyBytes = 0;

  // Multipart form body (replaces `body`; Content-Type is set with the boundary).
  std::vector<FormPart> form;

  // Use no proxy (the environment's *_proxy variables are ignored). On by default.
  bool noProxy = true;
  // Follow redirects.
  bool followRedirects = false;
  // Send "Connection: close".
  bool closeConnection = false;

  // Streaming read: called with each received chunk of the body instead of
  // collecting it in Response::body. Return false to stop (Error::Kind::Aborted).
  std::function<bool(std::string_view chunk)> onChunk;
  // Streaming read by lines (without "\r\n"/"\n"), e.g. for server-sent events.
  // Return false to stop. The body is not collected.
  std::function<bool(std::string_view line)> onLine;
  // Called as soon as the answer's status and headers are known (before the
  // body). Return false to stop.
  std::function<bool(int status, const HeaderList& headers)> onHeaders;

  // Write the body to this file instead of Response::body (created or
  // truncated; removed again when the transfer fails).
  std::string downloadTo;
  // Send this file as the request body, read while it is sent (replaces
  // `body`; not with `form`).
  std::string uploadFrom;
  // Progress of a download or upload: bytes so far and total (0 when unknown).
  // Return false to stop.
  std::function<bool(std::uint64_t now, std::uint64_t total)> onProgress;
};

// Most bytes of an answer's status line and headers (Error::Kind::TooLarge beyond).
inline constexpr std::size_t kMaxHeaderBytes = 256 * 1024;

// "answer larger than 4 MiB (limit 4194304 bytes)": the text of a TooLarge error.
std::string tooLargeText(std::uint64_t limit);

// One HTTP request. Any status is a Response; only transport-level failures
// are Errors.
std::expected<Response, Error> request(std::string_view method, std::string_view url, const HeaderList& headers = {},
                                       std::string_view body = {}, const Options& options = {});

// Convenience: same as request() with "GET" and no body.
inline std::expected<Response, Error> get(std::string_view url, const Options& options = {}) {
  return request("GET", url, {}, {}, options);
}

// Percent-encodes every byte outside the unreserved set (A-Z a-z 0-9 - . _ ~),
// for one path segment or query value; with `keepSlash`, "/" stays as it is
// (a path of several segments).
std::string escape(std::string_view s, bool keepSlash = false);

}  // namespace httpc
