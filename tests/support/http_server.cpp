/*
 * Takes loopback connections on one thread and serves each on a thread of its own: it reads a
 * single request, records it, hands it to the test's handler and then closes the connection, so
 * nothing is kept alive for a second request. mutex_ guards the recorded requests, the worker
 * threads and the list of open descriptors. Stopping uses that list to wake workers that are
 * blocked on their sockets, then waits for them, so a handler that blocks on something else delays
 * it.
 */
#include "support/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <sstream>
#include <stdexcept>

namespace tovra::test {
namespace {

std::string reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

}  // namespace

void HttpConnection::respond(int status, const std::string& body, const std::map<std::string, std::string>& headers) {
  std::ostringstream out;
  out << "HTTP/1.1 " << status << ' ' << reason(status) << "\r\n";
  // A caller's own Content-Length wins, whatever its letter case, even when it differs from the
  // body's size; a test can announce 100 bytes and send 10.
  bool has_length = false;
  for (const auto& [k, v] : headers) {
    out << k << ": " << v << "\r\n";
    std::string lower = k;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lower == "content-length") has_length = true;
  }
  if (!has_length) out << "Content-Length: " << body.size() << "\r\n";
  out << "Connection: close\r\n\r\n" << body;
  send_raw(out.str());
}

// A single send may take only part of the bytes, so the loop goes on from where the last one
// ended. False means the peer or stop() ended the connection, possibly after some bytes had gone
// out.
bool HttpConnection::send_raw(const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it SIGPIPE
    // would end the whole test process.
    ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// Only shuts the socket down. The descriptor stays open until serve() closes it, so its number
// can't be reused while the worker still holds it.
void HttpConnection::close() { ::shutdown(fd_, SHUT_RDWR); }

HttpServer::HttpServer(Handler handler) : handler_(std::move(handler)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free one, so servers in parallel tests don't collide;
  // getsockname below reads back which it was.
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0)
    throw std::runtime_error("test HTTP server could not listen");
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, once the socket listens and port_ is set. Clients may connect as soon as the
  // constructor returns, since the backlog holds them until they are accepted.
  acceptor_ = std::thread([this] { accept_loop(); });
}

HttpServer::~HttpServer() { stop(); }

void HttpServer::stop() {
  // Only the first call does the work, so the destructor can follow an explicit stop().
  if (stopping_.exchange(true)) return;
  ::shutdown(listen_fd_, SHUT_RDWR);
  ::close(listen_fd_);
  // With the acceptor gone no worker can be added, so the swap below catches them all.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    workers.swap(workers_);
  }
  // Joined without the lock, because serve() takes it on its way out and would otherwise deadlock
  // with this thread.
  for (auto& t : workers) t.join();
}

std::vector<HttpRequest> HttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void HttpServer::accept_loop() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 100 ms limit makes an idle loop look at stopping_ again.
    if (::poll(&p, 1, 100) <= 0) continue;
    int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    open_fds_.push_back(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void HttpServer::serve(int fd) {
  std::string buffer;
  char chunk[8192];
  size_t header_end = std::string::npos;
  while (header_end == std::string::npos) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    buffer.append(chunk, static_cast<size_t>(n));
    // Searches the whole buffer each time, so a blank line split between two reads is still found.
    header_end = buffer.find("\r\n\r\n");
  }
  if (header_end != std::string::npos) {
    HttpRequest request;
    std::istringstream head(buffer.substr(0, header_end));
    std::string line;
    std::getline(head, line);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::istringstream first(line);
    first >> request.method >> request.target;
    while (std::getline(head, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      std::string value = line.substr(colon + 1);
      // For an empty or all-space value the search gives npos, and the erase then clears the whole
      // string.
      value.erase(0, value.find_first_not_of(' '));
      request.headers[name] = value;
    }
    // Skips the four bytes of the blank line. What arrived along with the head is the start of the
    // body; the loop below reads the rest up to Content-Length.
    request.body = buffer.substr(header_end + 4);
    if (auto it = request.headers.find("content-length"); it != request.headers.end()) {
      size_t want = std::stoul(it->second);
      while (request.body.size() < want) {
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        request.body.append(chunk, static_cast<size_t>(n));
      }
    }
    {
      std::lock_guard lock(mutex_);
      // Recorded before the handler runs, so requests() shows it even while the handler is holding
      // its answer back.
      requests_.push_back(request);
    }
    HttpConnection connection(fd);
    handler_(request, connection);
  }
  ::shutdown(fd, SHUT_RDWR);
  std::lock_guard lock(mutex_);
  // Taken off the list before the close and under the same lock, so stop() can't shut down a
  // number that has since been given to another socket.
  open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
  ::close(fd);
}

}  // namespace tovra::test
