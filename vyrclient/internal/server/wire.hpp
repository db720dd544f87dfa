#pragma once
// The wire side of the HTTP layer, shared by its Beast files: the state the
// server shares with its connections, and the connection itself. Private to
// this package; nothing outside this folder includes Beast.
//
//   server.cpp      listeners, the accept loop, start and shutdown
//   connection.cpp  reading requests (asynchronously, with deadlines and
//                   body limits), handing them to the workers, answers and
//                   chunked streams
//   websocket.cpp   the websocket session of an upgraded request
#include <utility>  // before asio's awaitable header (g++ 12)

#include <array>
#include <atomic>
#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/file_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "vyrclient/internal/server/channel.hpp"
#include "vyrclient/internal/server/pool.hpp"
#include "vyrclient/internal/server/server.hpp"
#include "vyrclient/internal/server/stop.hpp"

namespace server::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using Socket = asio::generic::stream_protocol::socket;
using Acceptor = asio::basic_socket_acceptor<asio::generic::stream_protocol>;

class Connection;

// Shared by the server and its connections.
struct Shared {
  Router router;
  ServerOptions options;
  asio::io_context ioc{1};  // every socket operation runs on its one thread
  std::stop_source stop;
  int stopFd = -1;  // eventfd, readable once stop is requested
  std::atomic<bool> draining{false};
  std::unique_ptr<WorkerPool> pool;

  // Open connections (added and removed on the I/O thread; read by shutdown).
  std::mutex connMu;
  std::list<std::shared_ptr<Connection>> conns;
  // Called on the I/O thread when a connection ends (resumes a paused accept).
  std::function<void()> onConnectionClosed;

  // Long-lived streams open now, in all and per route pattern (any thread).
  std::mutex streamMu;
  std::size_t streamsOpen = 0;
  std::map<std::string, std::size_t, std::less<>> streamsByRoute;
  bool claimStream(std::string_view kind);
  void releaseStream(std::string_view kind);

  explicit Shared(Router r) : router(std::move(r)) {}
  void logError(std::string_view text) const;
};

struct WsSession;  // websocket.cpp

class Connection : public Channel, public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::shared_ptr<Shared> shared, Socket socket);
  ~Connection() override;

  // I/O thread.
  void start();
  // Waiting for (or reading the headers of) a request: may be closed to make
  // room for a new connection.
  bool waiting() const { return phase_ == Phase::Idle || phase_ == Phase::Header; }
  std::chrono::steady_clock::time_point waitingSince() const { return since_; }
  // Reading a body that lags behind the minimum rate after a grace of one
  // second (or of the body deadline, when shorter): by how many bytes; 0
  // when it does not lag.
  std::uint64_t bodyLag(std::chrono::steady_clock::time_point now) const;
  // Closes the socket once and leaves the server's list.
  void close();

  // Any thread, while shutting down.
  void forceClose();
  void goingAway();
  // Sends "going away" on the I/O thread without waiting for the peer.
  void postGoingAway();
  const Activity& activity() const { return activity_; }

  // Channel (worker thread of the request).
  std::stop_token stopToken() const override { return shared_->stop.get_token(); }
  bool clientGone() override;
  bool wait(std::chrono::milliseconds d) override;
  bool streamHeaders(int status, const Headers& headers) override;
  bool streamChunk(std::string_view bytes) override;
  bool claimStream(std::string_view kind) override;
  bool wsAccept() override;
  std::optional<WsMessage> wsRead() override;
  bool wsWrite(std::string_view bytes, bool binary) override;
  void wsClose() override;
  bool wsOpen() const override;
  void wsReadLimit(std::size_t bytes) override;

 private:
  enum class Phase { Idle, Header, Body, Busy, Closed };
  friend struct WsSession;

  void waitRequest();
  void readHeader(std::chrono::milliseconds deadline);
  void onHeader(beast::error_code ec);
  template <class Parser>
  void readBody(Parser& parser);
  void dispatch();
  void runHandler(Request& req);
  void finish(Response res, bool keepAlive, AccessRecord record);
  void afterWrite(beast::error_code ec, bool keepAlive, const AccessRecord& record);
  // Answers with a plain text and closes (a refused request); the refusal
  // gets its access-log line.
  void refuse(int status, std::string text);
  // Closes after an answer sent while the client may still be sending: our
  // side ends first and what still arrives is read and dropped for a short
  // while, so the client reads the answer instead of a reset.
  void lingerClose();
  void drain(std::shared_ptr<std::array<char, 16384>> scratch);
  // Closes the socket when `d` passes before disarm(); I/O thread.
  void arm(std::chrono::milliseconds d);
  void disarm();
  // Runs a completion on the I/O thread: a fault closes this connection
  // with one log line instead of reaching the I/O loop.
  template <class F>
  void guarded(F&& f);
  // Starts and ends a write under the write deadline (I/O thread): every
  // write of the connection, websocket frames and handshake included.
  void writeStarts();
  void writeEnds();
  // Writes bytes under the write deadline, then calls `then`; I/O thread.
  void send(std::shared_ptr<const std::string> bytes, std::function<void(beast::error_code)> then);
  // The same from a worker, waiting for the end.
  beast::error_code sendAndWait(std::string bytes);
  bool openSpool(http::request_parser<http::empty_body>& head, std::size_t limit);

  std::shared_ptr<Shared> shared_;
  Socket sock_;
  int fd_ = -1;
  std::string remote_;
  asio::steady_timer timer_;
  unsigned timerGen_ = 0;
  beast::flat_buffer buf_;
  Phase phase_ = Phase::Idle;  // I/O thread
  std::chrono::steady_clock::time_point since_;
  Activity activity_;
  std::mutex closeMu_;  // closed_ and the descriptor against cross-thread shutdown
  bool closed_ = false;
  bool firstRequest_ = true;
  std::chrono::steady_clock::time_point started_;
  std::uint64_t bodyBytes_ = 0;  // bytes of the current body read so far (I/O thread)
  // The request line of the request being read, once its headers are in
  // (for the access-log line of a refusal).
  std::string method_, target_;

  // The request's claim on a stream slot (worker thread of the request).
  std::string streamKind_;
  bool streamClaimed_ = false;
  bool streamRefused_ = false;
  // The slot itself, given back once: when the request's websocket has ended
  // (any thread) or when its handler returns.
  std::atomic<bool> streamHeld_{false};
  void releaseStreamSlot();

  // The request being read (one of the body parsers after the headers).
  std::optional<http::request_parser<http::empty_body>> head_;
  std::optional<http::request_parser<http::string_body>> text_;
  std::optional<http::request_parser<http::file_body>> file_;
  std::shared_ptr<const SpoolFile> spool_;
  // The request being answered (its headers, for the websocket upgrade).
  http::request<http::string_body> current_;

  // Streaming answer state (worker thread, under streamMu_).
  std::mutex streamMu_;
  bool streamed_ = false;
  bool streamFailed_ = false;

  // Websocket session of an upgraded request.
  std::shared_ptr<WsSession> ws_;
  bool upgraded_ = false;
};

template <class F>
void Connection::guarded(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    shared_->logError("http: connection " + remote_ + " closed after a fault: " + e.what());
    close();
  } catch (...) {
    shared_->logError("http: connection " + remote_ + " closed after a fault");
    close();
  }
}

}  // namespace server::detail
