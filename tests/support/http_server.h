#pragma once
// A loopback HTTP/1.1 server for tests, standing in for the maker's service and the data hosts.
// Each connection runs on its own thread; the handler answers through a Connection that can send
// a normal answer or raw bytes (missing Content-Length, chunked, slow or dropped bodies).
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tovra::test {

struct HttpRequest {
  std::string method;
  std::string target;                          // path and query as sent
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

class HttpConnection {
 public:
  explicit HttpConnection(int fd) : fd_(fd) {}
  // A complete answer with Content-Length.
  void respond(int status, const std::string& body, const std::map<std::string, std::string>& headers = {});
  // Raw bytes as they are (status line and headers included when the test writes them).
  bool send_raw(const std::string& bytes);
  // Closes the connection now (a dropped body).
  void close();

 private:
  int fd_;
};

class HttpServer {
 public:
  using Handler = std::function<void(const HttpRequest&, HttpConnection&)>;
  explicit HttpServer(Handler handler);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string url(const std::string& path) const { return origin() + path; }
  std::vector<HttpRequest> requests() const;
  void stop();

 private:
  void accept_loop();
  void serve(int fd);

  Handler handler_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::vector<std::thread> workers_;
  std::vector<int> open_fds_;
  std::vector<HttpRequest> requests_;
};

}  // namespace tovra::test
