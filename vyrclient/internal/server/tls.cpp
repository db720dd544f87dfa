// The HTTPS listener: Beast's SSL stream over loopback TCP, one thread per
// connection. Every operation on a connection runs on the connection's own
// io_context under a deadline of the TCP stream, so a peer that stalls in
// the handshake, in a request or while reading the answer is cut off.
// Server-sent events and websockets are not served over this listener.
#include <utility>  // before asio's awaitable header (g++ 12)

#include <sys/socket.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <list>
#include <mutex>
#include <thread>

#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "vyrclient/internal/server/stop.hpp"
#include "vyrclient/internal/server/tls.hpp"

namespace server::detail {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

// Formats the subject as RFC 2253 text, last name part first: a subject stored as O=org then CN=a
// becomes "CN=a,O=org". Handlers see exactly this string as peerSubject. Returns "" when no memory
// BIO can be made.
std::string subjectOf(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (!bio) return {};
  X509_NAME_print_ex(bio, X509_get_subject_name(cert), 0, XN_FLAG_RFC2253);
  char* data = nullptr;
  // The data pointer leads into the BIO's own buffer, with no terminating NUL, so the text is
  // copied by length before BIO_free.
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, n > 0 ? static_cast<std::size_t>(n) : 0);
  BIO_free(bio);
  return out;
}

// One accepted connection, driven by its own thread through run(). The accept loop and Shutdown
// touch it from outside only through cut(), activity(), done and thread. It holds references to
// the listener's router, options, TLS context and stop flag, so its thread must be joined before
// the listener goes.
class Conn {
 public:
  Conn(ssl::context& ctx, const Router& router, const ServerOptions& o, const std::atomic<bool>& stopping)
      : stream_(ioc_, ctx), router_(router), o_(o), stopping_(stopping) {}

  tcp::socket& socket() { return stream_.next_layer().socket(); }
  void run();
  // Ends whatever the connection waits for; safe from any thread.
  void cut() {
    // Shuts the socket down without closing it: the pending operation ends with an error, and
    // closing stays with the connection's own thread. A value of -1 means run() has not begun or
    // has finished.
    int fd = fd_.load();
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }
  const Activity& activity() const { return activity_; }
  std::atomic<bool> done{false};
  std::thread thread;

 private:
  // Starts one asynchronous operation and runs the io_context until it ends.
  template <class StartOp>
  beast::error_code runOp(StartOp start) {
    // Stays operation_aborted if the handler never runs, so an operation that did not complete
    // cannot pass for a success.
    beast::error_code out = asio::error::operation_aborted;
    start([&out](beast::error_code ec, auto&&...) { out = ec; });
    // A finished run() leaves the context stopped; without restart() the next run() would return
    // at once. Since run() blocks until the work is done, the handlers may capture locals by
    // reference.
    ioc_.restart();
    ioc_.run();
    return out;
  }
  beast::error_code write(http::response<http::string_body>& out) {
    stream_.next_layer().expires_after(o_.tls.writeTimeout);
    return runOp([&](auto h) { http::async_write(stream_, out, std::move(h)); });
  }
  // Sends a plain-text refusal. The write's result is dropped because the callers return right
  // after it, which ends the connection.
  void answer(unsigned version, int status, std::string_view text) {
    http::response<http::string_body> out{static_cast<http::status>(status), version};
    out.set(http::field::content_type, "text/plain; charset=utf-8");
    out.body() = std::string(text);
    out.keep_alive(false);
    out.prepare_payload();
    write(out);
  }
  void serve(const std::string& subject, const std::string& remote);

  asio::io_context ioc_;
  beast::ssl_stream<beast::tcp_stream> stream_;
  const Router& router_;
  const ServerOptions& o_;
  const std::atomic<bool>& stopping_;
  std::atomic<int> fd_{-1};
  Activity activity_;
};

void Conn::run() {
  // Published before the handshake, so that cut() can also end a peer stalled there.
  fd_ = socket().native_handle();
  beast::error_code ec;
  auto ep = socket().remote_endpoint(ec);
  std::string remote = ec ? std::string() : ep.address().to_string() + ":" + std::to_string(ep.port());
  stream_.next_layer().expires_after(o_.tls.handshakeTimeout);
  ec = runOp([&](auto h) { stream_.async_handshake(ssl::stream_base::server, std::move(h)); });
  if (!ec) {
    std::string subject;
    // The verify result is also X509_V_OK when the peer sent no certificate, so it counts only
    // once one is present. The get1 call hands over a reference, which X509_free gives back.
    if (X509* peer = SSL_get1_peer_certificate(stream_.native_handle())) {
      if (SSL_get_verify_result(stream_.native_handle()) == X509_V_OK) subject = subjectOf(peer);
      X509_free(peer);
    }
    serve(subject, remote);
    // The TLS closing exchange gets one second at most, and its result does not matter since the
    // socket is closed next.
    stream_.next_layer().expires_after(std::chrono::seconds(1));
    runOp([&](auto h) { stream_.async_shutdown(std::move(h)); });
  }
  beast::error_code ignored;
  socket().shutdown(tcp::socket::shutdown_both, ignored);
  // Cleared before the close, so a later cut() does not shut down an unrelated socket that was
  // given the same number.
  fd_ = -1;
  socket().close(ignored);
  // Set last: the accept loop joins this thread as soon as it sees the flag, and must not wait
  // long there.
  done = true;
}

void Conn::serve(const std::string& subject, const std::string& remote) {
  // Lives across requests because a read may take in bytes of the next request. The parser, in
  // contrast, is good for one message and is made anew each round.
  beast::flat_buffer buffer;
  while (!stopping_.load()) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(o_.maxBodyBytes);
    parser.header_limit(64 * 1024);
    // Covers the idle wait between kept-alive requests as well as the headers themselves.
    stream_.next_layer().expires_after(o_.tls.readTimeout);
    auto ec = runOp([&](auto h) { http::async_read_header(stream_, buffer, parser, std::move(h)); });
    if (ec) {
      // Only errors of the HTTP parser get a 400. Time-outs, resets and TLS errors belong to other
      // categories and close silently, as does a peer that left between requests or in mid-header.
      if (ec.category() == beast::error_code(http::error::end_of_stream).category() &&
          ec != http::error::end_of_stream && ec != http::error::partial_message)
        answer(11, 400, "400 bad request");
      return;
    }
    // Such a client may hold its body back until it sees this interim answer, so it goes out
    // before the body is read.
    if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
      http::response<http::empty_body> cont{http::status::continue_, 11};
      stream_.next_layer().expires_after(o_.tls.writeTimeout);
      if (runOp([&](auto h) { http::async_write(stream_, cont, std::move(h)); })) return;
    }
    // The body gets a fresh allowance: with a readTimeout of 2 s, headers and body may take up to
    // 2 s each.
    stream_.next_layer().expires_after(o_.tls.readTimeout);
    ec = runOp([&](auto h) { http::async_read(stream_, buffer, parser, std::move(h)); });
    auto& breq = parser.get();
    if (ec) {
      if (ec == http::error::body_limit) answer(breq.version(), 413, "413 request entity too large");
      return;
    }
    auto start = std::chrono::steady_clock::now();
    Request req(std::string(breq.method_string()), std::string(breq.target()));
    for (const auto& f : breq) req.headers.add(std::string(f.name_string()), std::string(f.value()));
    req.body = std::move(breq.body());
    req.remoteAddress = remote;
    req.peerSubject = subject;
    Response res;
    activity_.handling(true);
    router_.dispatch(req, res);
    activity_.writing(true);  // before the handler counts as done: a stop lets the answer leave
    activity_.handling(false);
    bool keepAlive = breq.keep_alive() && !stopping_.load();
    http::response<http::string_body> out{static_cast<http::status>(res.status), breq.version()};
    // insert() keeps repeated names as separate header lines, where set() would leave only the
    // last.
    for (const auto& [k, v] : res.headers.entries()) out.insert(k, v);
    out.body() = std::move(res.body);
    out.keep_alive(keepAlive);
    out.prepare_payload();
    // Cleared after prepare_payload(), so a HEAD answer still announces the length: an 11-byte
    // body gives Content-Length 11 with no bytes following.
    if (breq.method() == http::verb::head) out.body().clear();
    ec = write(out);
    activity_.writing(false);
    if (o_.accessLog)
      o_.accessLog(AccessRecord{req.method, req.target(), res.status,
                                std::chrono::duration_cast<std::chrono::microseconds>(
                                    std::chrono::steady_clock::now() - start),
                                remote});
    if (ec || !keepAlive) return;
  }
}

class Listener final : public TlsListener {
 public:
  Listener(Router router, ServerOptions o) : router_(std::move(router)), o_(std::move(o)) {}
  ~Listener() override { Shutdown(std::chrono::milliseconds(0)); }

  // A failure on the way leaves running_ false, so the destructor's Shutdown returns at once.
  std::expected<void, std::string> open() {
    auto addr = parseLoopbackAddress(o_.tls.tcpAddress);
    if (!addr) return std::unexpected(addr.error());
    try {
      ctx_.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                       ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
      ctx_.use_certificate_chain_file(o_.tls.certFile);
      ctx_.use_private_key_file(o_.tls.keyFile, ssl::context::pem);
      if (!o_.tls.caFile.empty()) {
        ctx_.load_verify_file(o_.tls.caFile);
        // These names tell clients which issuers are accepted; the context takes ownership of the
        // list. Verification itself relies on load_verify_file above.
        if (STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(o_.tls.caFile.c_str()))
          SSL_CTX_set_client_CA_list(ctx_.native_handle(), names);
        ctx_.set_verify_mode(ssl::verify_peer);  // a certificate is asked for, not required
      }
    } catch (const std::exception& e) {
      return std::unexpected(std::string("tls listener: ") + e.what());
    }
    tcp::endpoint ep(asio::ip::make_address(addr->first), static_cast<unsigned short>(addr->second));
    beast::error_code ec;
    acc_.open(ep.protocol(), ec);
    if (!ec) acc_.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acc_.bind(ep, ec);
    if (!ec) acc_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return std::unexpected("listen on " + o_.tls.tcpAddress + ": " + ec.message());
    // Reads back the real port, since the configured one may be 0.
    port_ = acc_.local_endpoint(ec).port();
    running_ = true;
    acceptThread_ = std::thread([this] { acceptLoop(); });
    return {};
  }

  int port() const override { return port_; }

  void Shutdown(std::chrono::milliseconds deadline) override {
    // The first call does the work; a repeated one, such as the destructor's, finds false and
    // returns.
    if (!running_.exchange(false)) return;
    auto until = std::chrono::steady_clock::now() + deadline;
    // Set before the accept is woken, or the loop would take the error for a passing one and
    // retry.
    stopping_ = true;
    ::shutdown(acc_.native_handle(), SHUT_RDWR);  // wakes the blocked accept
    // Once this thread has ended no connection can be added, so the walks below see them all.
    if (acceptThread_.joinable()) acceptThread_.join();
    beast::error_code ignored;
    acc_.close(ignored);
    // Running handlers get until the deadline; connections that are idle,
    // still reading a request or writing to a client that does not read
    // are cut at once.
    waitForHandlers(until, [this](auto visit) {
      std::lock_guard lock(mu_);
      for (auto& c : conns_) visit(c->activity(), [&c] { c->cut(); });
    });
    std::list<std::shared_ptr<Conn>> conns;
    {
      std::lock_guard lock(mu_);
      // Cutting comes before joining, as a thread waiting on its peer would otherwise hold up the
      // join until its own deadline.
      for (auto& c : conns_) c->cut();
      conns.swap(conns_);
    }
    for (auto& c : conns) c->thread.join();
  }

 private:
  void acceptLoop() {
    while (!stopping_.load()) {
      auto conn = std::make_shared<Conn>(ctx_, router_, o_, stopping_);
      beast::error_code ec;
      acc_.accept(conn->socket(), ec);
      if (ec) {
        if (stopping_.load()) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));  // e.g. out of descriptors
        continue;
      }
      std::lock_guard lock(mu_);
      // Finished connections are reaped only here, on the next accept, or in Shutdown. Doing it
      // before the limit check keeps them from counting against maxConnections.
      for (auto it = conns_.begin(); it != conns_.end();) {
        if ((*it)->done.load()) {
          (*it)->thread.join();
          it = conns_.erase(it);
        } else {
          ++it;
        }
      }
      if (conns_.size() >= o_.maxConnections) continue;  // closed with `conn`
      // The thread holds its own reference to the connection, so the object outlives run().
      conn->thread = std::thread([conn] { conn->run(); });
      conns_.push_back(std::move(conn));
    }
  }

  Router router_;
  ServerOptions o_;
  ssl::context ctx_{ssl::context::tls_server};
  // Never run: accepts are synchronous, and the acceptor only needs a context to belong to.
  asio::io_context acceptIoc_;
  tcp::acceptor acc_{acceptIoc_};
  std::thread acceptThread_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> running_{false};
  int port_ = 0;
  std::mutex mu_;
  std::list<std::shared_ptr<Conn>> conns_;
};

}  // namespace

std::expected<std::unique_ptr<TlsListener>, std::string> TlsListener::Start(const Router& router,
                                                                           const ServerOptions& options) {
  // The listener keeps its own copies of the router and options, so the caller's need not outlive
  // this call.
  auto l = std::make_unique<Listener>(router, options);
  if (auto ok = l->open(); !ok) return std::unexpected(ok.error());
  return l;
}

}  // namespace server::detail
