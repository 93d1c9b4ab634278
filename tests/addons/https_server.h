#pragma once
// A loopback HTTPS server for the HTTP add-on's tests, with a certificate authority of its own:
// the test makes a CA and a server certificate for the host names it needs (openssl command),
// the server presents it, and the client trusts only that CA. Nothing relaxes TLS checking.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tovra::test {

struct TestPki {
  std::filesystem::path ca_file;
  std::filesystem::path cert_file;
  std::filesystem::path key_file;
};
// Makes a CA and a server certificate whose subject names are `hosts` ("*.x" allowed).
TestPki make_test_pki(const std::filesystem::path& dir, const std::vector<std::string>& hosts);

struct HttpsRequest {
  std::string method;
  std::string target;
  std::string host;                            // the Host header
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

struct HttpsAnswer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When set, the body is sent in chunks as this function writes them (`write` answers false once
  // the client has gone); returning false ends the connection without the closing chunk, a body
  // cut short.
  std::function<bool(const std::function<bool(std::string_view)>& write)> stream;
};

class HttpsServer {
 public:
  using Handler = std::function<HttpsAnswer(const HttpsRequest&)>;
  HttpsServer(const TestPki& pki, Handler handler);
  ~HttpsServer();
  std::uint16_t port() const { return port_; }
  std::vector<HttpsRequest> requests() const;

 private:
  void accept_loop();
  void serve(int fd);

  Handler handler_;
  void* ctx_ = nullptr;  // SSL_CTX
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::vector<std::thread> workers_;
  std::vector<HttpsRequest> requests_;
};

}  // namespace tovra::test
