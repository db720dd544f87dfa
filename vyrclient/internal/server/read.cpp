// Reading requests: asynchronously on the I/O thread, under the header,
// idle and body deadlines and the route's body limit; large bodies of the
// routes that ask for them go to a private spool file.
#include <fcntl.h>
#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/read.hpp>

#include "vyrclient/internal/server/wire.hpp"

namespace server::detail {

namespace {

// A parse error of the request (as opposed to a closed or cut connection).
bool isHttpError(const beast::error_code& ec) {
  return ec.category() == beast::error_code(http::error::end_of_stream).category();
}

// The body bytes a parser holds so far: framing, chunk sizes and chunk
// extensions are no progress of the body.
std::uint64_t bodySoFar(http::request_parser<http::string_body>& p) { return p.get().body().size(); }
std::uint64_t bodySoFar(http::request_parser<http::file_body>& p) {
  beast::error_code ec;
  auto n = p.get().body().file().pos(ec);
  return ec ? 0 : n;
}

}  // namespace

// ---------------------------------------------------------------------------
// Reading a request

void Connection::start() { waitRequest(); }

void Connection::waitRequest() {
  if (shared_->draining.load()) {
    close();
    return;
  }
  phase_ = Phase::Idle;
  since_ = std::chrono::steady_clock::now();
  // A new connection and pipelined bytes go straight to the headers.
  if (firstRequest_ || buf_.size() > 0) {
    firstRequest_ = false;
    readHeader(shared_->options.headerTimeout);
    return;
  }
  arm(shared_->options.idleTimeout);
  sock_.async_wait(Socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
    self->guarded([&] {
      self->disarm();
      if (ec || self->phase_ == Phase::Closed) {
        self->close();
        return;
      }
      self->readHeader(self->shared_->options.headerTimeout);
    });
  });
}

void Connection::readHeader(std::chrono::milliseconds deadline) {
  phase_ = Phase::Header;
  method_.clear();
  target_.clear();
  head_.emplace();
  head_->header_limit(static_cast<std::uint32_t>(shared_->options.maxHeaderBytes));
  head_->body_limit(std::numeric_limits<std::uint64_t>::max());  // the route's limit is checked below
  arm(deadline);
  http::async_read_header(sock_, buf_, *head_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
    self->guarded([&] {
      self->disarm();
      self->onHeader(ec);
    });
  });
}

void Connection::onHeader(beast::error_code ec) {
  if (ec) {
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
      refuse(431, "431 request header fields too large");
    } else if (ec == http::error::body_limit) {
      refuse(413, "413 request entity too large");
    } else if (isHttpError(ec) && ec != http::error::end_of_stream && ec != http::error::partial_message) {
      refuse(400, "400 bad request");  // malformed, not a closed or cut connection
    } else {
      close();
    }
    return;
  }
  phase_ = Phase::Body;
  started_ = std::chrono::steady_clock::now();
  bodyBytes_ = 0;
  auto& h = head_->get();
  method_ = std::string(h.method_string());
  target_ = std::string(h.target());
  // A transfer coding other than chunked last leaves the body's end unknown:
  // the rest of the connection cannot be read as requests.
  if (h.count(http::field::transfer_encoding) != 0 && !head_->chunked()) {
    refuse(400, "400 bad request");
    return;
  }
  std::size_t limit = shared_->router.bodyLimit(std::string(h.method_string()), std::string(h.target()));
  bool large = limit != 0;
  if (!large) limit = shared_->options.maxBodyBytes;
  auto length = head_->content_length();
  if (length && *length > limit) {
    refuse(413, "413 request entity too large");
    return;
  }
  bool spool = large && limit > shared_->options.spoolThresholdBytes &&
               (!length || *length > shared_->options.spoolThresholdBytes);

  auto startBody = [self = shared_from_this(), limit, spool] {
    if (spool) {
      if (!self->openSpool(*self->head_, limit)) return;
      self->readBody(*self->file_);
    } else {
      self->text_.emplace(std::move(*self->head_));
      self->text_->body_limit(limit);
      self->readBody(*self->text_);
    }
  };
  if (beast::iequals(h[http::field::expect], "100-continue") && !head_->is_done()) {
    send(std::make_shared<const std::string>("HTTP/1.1 100 Continue\r\n\r\n"),
         [self = shared_from_this(), startBody](beast::error_code ec) {
           if (ec) {
             self->close();
             return;
           }
           startBody();
         });
    return;
  }
  startBody();
}

bool Connection::openSpool(http::request_parser<http::empty_body>& head, std::size_t limit) {
  std::string dir = shared_->options.spoolDir;
  std::string path = dir + "/vyr-body-XXXXXX";
  int fd = ::mkostemp(path.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) {
    shared_->logError("http: cannot spool a request body in " + dir + ": " + std::strerror(errno));
    refuse(507, "507 insufficient storage");
    return false;
  }
  spool_ = std::make_shared<SpoolFile>(path);
  file_.emplace(std::move(head));
  file_->body_limit(limit);
  beast::file f;
  f.native_handle(fd);
  beast::error_code ec;
  file_->get().body().reset(std::move(f), ec);
  if (ec) {
    refuse(500, "500 internal server error");
    return false;
  }
  return true;
}

template <class Parser>
void Connection::readBody(Parser& parser) {
  if (parser.is_done()) {
    dispatch();
    return;
  }
  // The longest pause, and the whole body: its grace time plus one second
  // per bodyMinRate bytes so far.
  const auto& o = shared_->options;
  auto allowed = o.bodyTimeout + std::chrono::milliseconds(o.bodyMinRate == 0 ? std::numeric_limits<std::int32_t>::max()
                                                                                : bodyBytes_ * 1000 / o.bodyMinRate);
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(started_ + allowed - std::chrono::steady_clock::now());
  if (left.count() <= 0) {
    close();  // too slow
    return;
  }
  arm(std::min(o.bodyIdleTimeout, left));
  http::async_read_some(sock_, buf_, parser, [self = shared_from_this(), &parser](beast::error_code ec, std::size_t) {
    self->guarded([&] {
      self->disarm();
      self->bodyBytes_ = bodySoFar(parser);
      if (ec == http::error::body_limit) {
        self->refuse(413, "413 request entity too large");
      } else if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
        self->refuse(431, "431 request header fields too large");  // trailers
      } else if (ec) {
        if (isHttpError(ec) && ec != http::error::end_of_stream && ec != http::error::partial_message)
          self->refuse(400, "400 bad request");
        else
          self->close();
      } else {
        self->readBody(parser);
      }
    });
  });
}

}  // namespace server::detail
