// A small loopback file server for the comparison script: GET of files below a folder, answered
// with Content-Length and sendfile, so the server is never what limits a transfer.
//
//   bench_file_server ROOT     prints the port on the first line, serves until killed
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

namespace {

// Owns `fd` and closes it on every path. It answers one request per connection, as the
// "Connection: close" header announces.
void serve(int fd, const std::string& root) {
  std::string head;
  char buf[4096];
  // The head can arrive in several pieces, so reading goes on until the blank line that ends it; a
  // client that leaves earlier gets no answer.
  while (head.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return (void)::close(fd);
    head.append(buf, static_cast<size_t>(n));
  }
  // For "GET /a.bin HTTP/1.1" the blanks are at 3 and 10, so the path is the 6 characters from
  // position 4.
  auto sp1 = head.find(' '), sp2 = head.find(' ', sp1 + 1);
  std::string path = head.substr(sp1 + 1, sp2 - sp1 - 1);
  int file = path.find("..") == std::string::npos ? ::open((root + path).c_str(), O_RDONLY) : -1;
  struct stat st {};
  // Opening a folder for reading succeeds, so the file type has to be checked as well.
  if (file < 0 || ::fstat(file, &st) != 0 || !S_ISREG(st.st_mode)) {
    std::string answer = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
  } else {
    std::string answer =
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(st.st_size) + "\r\nConnection: close\r\n\r\n";
    ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    off_t offset = 0;
    // sendfile may send less than asked and advances `offset` itself, so the loop resumes where it
    // stopped.
    while (offset < st.st_size)
      if (::sendfile(fd, file, &offset, static_cast<size_t>(st.st_size - offset)) <= 0) break;
  }
  if (file >= 0) ::close(file);
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: bench_file_server ROOT\n");
    return 2;
  }
  std::string root = argv[1];
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 64) != 0) return 1;
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  std::printf("%d\n", ntohs(addr.sin_port));
  // Output to a pipe is buffered and the loop below never ends, so a script waiting for the port
  // would otherwise not see it.
  std::fflush(stdout);
  for (;;) {
    int fd = ::accept(listener, nullptr, nullptr);
    // The thread gets its own copy of `root` and takes over `fd`, so a long transfer does not
    // delay the next accept.
    if (fd >= 0) std::thread(serve, fd, root).detach();
  }
}
