/*
 * Builds a short-lived CA and server certificate with the openssl command, then serves HTTPS on a
 * loopback port the kernel picks. The constructor loads the certificate, starts listening and
 * launches a thread that polls for connections; each connection gets its own thread, which reads
 * one request, records it, calls the handler, answers and closes. Handlers run on those threads
 * without the mutex held, so several can run at once and must guard what they share. The mutex
 * covers the request log and the worker list.
 */
#include "addons/https_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace tovra::test {

namespace fs = std::filesystem;

TestPki make_test_pki(const fs::path& dir, const std::vector<std::string>& hosts) {
  fs::create_directories(dir);
  std::string san = "subjectAltName=";
  // Hosts "a.test" and "*.b.test" give subjectAltName=DNS:a.test,DNS:*.b.test.
  for (size_t i = 0; i < hosts.size(); ++i) san += (i ? ",DNS:" : "DNS:") + hosts[i];
  std::ofstream(dir / "leaf.ext") << san << "\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature\n"
                                  << "extendedKeyUsage=serverAuth\n";
  std::string d = dir.string();
  // set -e ends the script at the first openssl call that fails, so a single exit status covers
  // all three; their stderr is discarded.
  std::string script =
      "set -e; cd '" + d +
      "';"
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem"
      " -days 2 -subj '/CN=Tovra Test CA' -addext basicConstraints=critical,CA:TRUE"
      " -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null;"
      "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout leaf.key -out leaf.csr"
      " -subj '/CN=tovra test server' 2>/dev/null;"
      "openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out leaf.pem -days 2"
      " -extfile leaf.ext 2>/dev/null";
  if (std::system(("sh -c \"" + script + "\"").c_str()) != 0)
    throw std::runtime_error("openssl could not make the test PKI");
  return TestPki{dir / "ca.pem", dir / "leaf.pem", dir / "leaf.key"};
}

HttpsServer::HttpsServer(const TestPki& pki, Handler handler) : handler_(std::move(handler)) {
  // A client that goes away mid-body must fail a write, not end the test process.
  std::signal(SIGPIPE, SIG_IGN);
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx || SSL_CTX_use_certificate_chain_file(ctx, pki.cert_file.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, pki.key_file.c_str(), SSL_FILETYPE_PEM) != 1)
    throw std::runtime_error("could not load the test certificate");
  ctx_ = ctx;
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Zeroing leaves sin_port at 0, which makes the kernel choose a free port; getsockname reads the
  // choice back for port().
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 16) != 0)
    throw std::runtime_error("could not listen on loopback");
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, because the loop and its workers read ctx_ and listen_fd_ without a lock.
  acceptor_ = std::thread([this] { accept_loop(); });
}

HttpsServer::~HttpsServer() {
  // Set before the shutdown, so that the loop sees it when poll wakes. The descriptor is closed
  // only after the join, as its number could otherwise be reused while still being polled.
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  ::close(listen_fd_);
  // With the acceptor gone no worker can be added. They are joined outside the lock because a
  // worker takes mutex_ to record its request, and holding it here would deadlock.
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    workers.swap(workers_);
  }
  for (auto& w : workers) w.join();
  SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

std::vector<HttpsRequest> HttpsServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void HttpsServer::accept_loop() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // A timeout (0) and an error (-1) both go back to the stopping_ check, at most about 100 ms
    // later.
    if (::poll(&p, 1, 100) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void HttpsServer::serve(int fd) {
  // A silent client makes a read fail after 5 seconds, so it cannot hold up the destructor's join
  // forever.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) == 1) {
    std::string data;
    char buf[4096];
    size_t head_end = std::string::npos;
    // Searches everything read so far, since the blank line may be split across two reads.
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) break;
      data.append(buf, size_t(n));
    }
    if (head_end != std::string::npos) {
      HttpsRequest request;
      std::string head = data.substr(0, head_end);
      size_t line_end = head.find("\r\n");
      std::string first = head.substr(0, line_end);
      // For "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, so the target is the 6 characters
      // from index 4.
      auto sp1 = first.find(' '), sp2 = first.rfind(' ');
      request.method = first.substr(0, sp1);
      request.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
      // at stays on the CRLF before the next header, hence the + 2. The last header has no CRLF
      // after it in head, so next becomes npos and ends the loop.
      for (size_t at = line_end; at != std::string::npos && at < head.size();) {
        size_t next = head.find("\r\n", at + 2);
        std::string line = head.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
        if (auto colon = line.find(':'); colon != std::string::npos) {
          std::string name = line.substr(0, colon);
          for (auto& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
          request.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
        }
        at = next;
      }
      request.host = request.headers["host"];
      size_t length = request.headers.contains("content-length") ? std::stoul(request.headers["content-length"]) : 0;
      // The header reads may already have taken in part of the body; the loop fetches only the
      // rest.
      request.body = data.substr(head_end + 4);
      while (request.body.size() < length) {
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        request.body.append(buf, size_t(n));
      }
      {
        // Logged before the handler runs, so a test that has its answer will find the request in
        // requests().
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
      }
      HttpsAnswer answer = handler_(request);
      std::string out =
          "HTTP/1.1 " + std::to_string(answer.status) + " " + (answer.status < 300 ? "OK" : "Moved") + "\r\n";
      for (const auto& [n, v] : answer.headers) out += n + ": " + v + "\r\n";
      if (answer.stream) {
        out += "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
        auto write = [ssl](std::string_view data) {
          return data.empty() || SSL_write(ssl, data.data(), int(data.size())) == int(data.size());
        };
        bool whole = write(out) && answer.stream([&](std::string_view piece) {
          // An empty piece would be encoded as a zero-size chunk, which ends the body early. A
          // 26-byte piece gets the size line "1a".
          if (piece.empty()) return true;
          char size[32];
          int n = std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
          return write(std::string_view(size, size_t(n))) && write(piece) && write("\r\n");
        });
        if (whole)
          write("0\r\n\r\n");
        else {
          // Cut short: no closing chunk, no orderly TLS close either.
          SSL_free(ssl);
          ::close(fd);
          return;
        }
      } else {
        out += "Content-Length: " + std::to_string(answer.body.size()) + "\r\nConnection: close\r\n\r\n";
        // HEAD still reports the length of the body it leaves out.
        if (request.method != "HEAD") out += answer.body;
        SSL_write(ssl, out.data(), int(out.size()));
      }
    }
    SSL_shutdown(ssl);
  }
  SSL_free(ssl);
  ::close(fd);
}

}  // namespace tovra::test
