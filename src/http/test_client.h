// Test helpers for the server over real loopback connections: a raw client
// whose every wait is bounded, a parser for the answers it reads, and a
// capture of the log lines that the server's threads write.
#pragma once

#include <array>
#include <charconv>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio.hpp>

#include "core/log.h"
#include "platform/paths.h"

namespace mossdrop::http::testing {

namespace asio = boost::asio;
using tcp = boost::asio::ip::tcp;


// A parsed answer: status, fields and the body (chunks decoded).
struct Answer {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string body;
  bool complete = false;  // the framing ended where it said it would

  std::string field(std::string_view name) const {
    for (const auto& [k, v] : fields) {
      if (asciiEqualFold(k, name)) return v;
    }
    return "";
  }
};

// The size of a chunk from its size line, or nothing for a malformed line.
inline std::optional<size_t> chunkSize(std::string_view line) {
  size_t size = 0;
  auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), size, 16);
  if (ec != std::errc() || end != line.data() + line.size() || line.empty()) return std::nullopt;
  return size;
}

// closed: the server has closed the connection, which ends a body that
// declares no length.
inline Answer parseAnswer(std::string_view raw, bool closed = true) {
  Answer a;
  size_t end = raw.find("\r\n\r\n");
  if (end == std::string_view::npos || !raw.starts_with("HTTP/1.1 ")) return a;
  std::string_view head = raw.substr(0, end);
  std::string_view rest = raw.substr(end + 4);
  a.status = std::stoi(std::string(head.substr(9, 3)));
  for (size_t pos = head.find("\r\n"); pos != std::string_view::npos;) {
    size_t next = head.find("\r\n", pos + 2);
    std::string_view line = head.substr(pos + 2, next == std::string_view::npos ? next : next - pos - 2);
    size_t colon = line.find(": ");
    a.fields.emplace_back(line.substr(0, colon), colon == std::string_view::npos ? "" : line.substr(colon + 2));
    pos = next;
  }
  if (a.field("Transfer-Encoding") == "chunked") {
    for (;;) {
      size_t lineEnd = rest.find("\r\n");
      if (lineEnd == std::string_view::npos) return a;
      auto size = chunkSize(rest.substr(0, lineEnd));
      if (!size || rest.size() < lineEnd + 2 + *size + 2) return a;
      if (*size == 0) break;
      a.body.append(rest.substr(lineEnd + 2, *size));
      rest.remove_prefix(lineEnd + 2 + *size + 2);
    }
    a.complete = true;
  } else if (std::string cl = a.field("Content-Length"); !cl.empty()) {
    size_t want = std::stoul(cl);
    a.body = rest.substr(0, want);
    a.complete = rest.size() >= want;
  } else {
    a.body = rest;
    a.complete = closed;
  }
  return a;
}

// A raw client connection whose every wait is bounded.
class Client {
 public:
  explicit Client(uint16_t port, int receiveBuffer = 0) : socket_(io_) {
    socket_.open(tcp::v4());
    if (receiveBuffer > 0) socket_.set_option(asio::socket_base::receive_buffer_size(receiveBuffer));
    socket_.connect({asio::ip::address_v4::loopback(), port});
  }
  void send(std::string_view data) { asio::write(socket_, asio::buffer(data)); }
  void shutdownSend() { socket_.shutdown(tcp::socket::shutdown_send); }
  void close() { socket_.close(); }

  // Reads until done(what arrived) holds or the server closes the
  // connection, waiting at most timeout; closed() tells which.
  std::string readUntil(const std::function<bool(const std::string&)>& done, std::chrono::milliseconds timeout) {
    std::string out;
    std::array<char, 16 * 1024> buf;
    closed_ = false;
    std::function<void()> next = [&] {
      socket_.async_read_some(asio::buffer(buf), [&](boost::system::error_code ec, size_t n) {
        out.append(buf.data(), n);
        if (ec) {
          closed_ = true;
          return;
        }
        if (!done(out)) next();
      });
    };
    next();
    io_.restart();
    io_.run_for(timeout);
    if (!io_.stopped()) {
      boost::system::error_code ec;
      socket_.cancel(ec);
      io_.restart();
      io_.run();
      closed_ = false;
    }
    return out;
  }
  // Everything up to the server's close.
  std::string read(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return readUntil([](const std::string&) { return false; }, timeout);
  }
  std::string readSome() {
    return readUntil([](const std::string& s) { return !s.empty(); }, std::chrono::seconds(10));
  }
  // One whole answer (or what came before the close).
  std::string readAnswer() {
    return readUntil([](const std::string& s) { return parseAnswer(s, false).complete; }, std::chrono::seconds(10));
  }
  bool closed() const { return closed_; }

 private:
  asio::io_context io_;
  tcp::socket socket_;
  bool closed_ = false;
};

}  // namespace mossdrop::http::testing
