/*
 * Starts a child with its standard input and output tied to two pipes and talks to it in lines.
 * send() writes a command, line() gathers bytes until a newline turns up, and ask() does one after
 * the other, so answers are matched to commands by order alone. The destructor closes the child's
 * input, waits for it to end and kills it if it does not.
 */
#pragma once
// A client program driven line by line through pipes: the test writes a command, the program
// answers with one line.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

class PeerProcess {
 public:
  explicit PeerProcess(std::vector<std::string> argv) {
    int in[2], out[2];
    // Close-on-exec keeps the original pipe ends out of the child's program; the dup2 copies on 0
    // and 1 do not carry the flag.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~PeerProcess() {
    if (to_ >= 0) ::close(to_);
    if (pid_ > 0) {
      int status = 0;
      // The child gets 50 × 20 ms, about one second, to end by itself. Once it is reaped here, the
      // next waitpid returns -1 rather than 0, so the kill is skipped.
      for (int i = 0; i < 50 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) ::usleep(20'000);
      if (::waitpid(pid_, &status, WNOHANG) == 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
      }
    }
    if (from_ >= 0) ::close(from_);
  }
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  void send(const std::string& line) {
    std::string l = line + "\n";
    const char* p = l.data();
    std::size_t left = l.size();
    while (left > 0) {
      auto n = ::write(to_, p, left);
      if (n <= 0) return;
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  }

  // The next line, or nullopt after the time-out or at the end of the output.
  std::optional<std::string> line(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    // One deadline covers the whole call, so output that trickles in without a newline cannot
    // prolong the wait.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (auto cut = buffer_.find('\n'); cut != std::string::npos) {
        std::string l = buffer_.substr(0, cut);
        // Bytes after the newline stay in the buffer and are looked at first by the next call.
        buffer_.erase(0, cut + 1);
        return l;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{from_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char chunk[65536];
      auto n = ::read(from_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // send() and the answer line.
  std::string ask(const std::string& command, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    send(command);
    return line(timeout).value_or("<no answer>");
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::string buffer_;
};

}  // namespace test_support
