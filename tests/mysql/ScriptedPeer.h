// The scripted MySQL server of the session tests
// (tests/mysql/peers/mysql_peer.py) as a child process: scenario lines go to
// its input, one verdict line per connection comes back.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

// Runs a Python script as a child process and exchanges text lines with it over two pipes. Start
// comes first, since it opens both streams and reads the port; Send and ReadLine then use those
// streams until destruction closes them and reaps the child.
extern char** environ;

namespace zqtest {

class ScriptedPeer {
 public:
  bool Start(std::string& why) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return why = "pipe failed", false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    // If the child kept this write end, it would never see its input end.
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    const char* argv[] = {"/usr/bin/python3", "tests/mysql/peers/mysql_peer.py", nullptr};
    int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    // With this copy open, ReadLine would block after the peer exits.
    close(out[1]);
    if (rc != 0) return why = "cannot start python3", false;
    toPeer_ = fdopen(in[1], "w");
    fromPeer_ = fdopen(out[0], "r");
    std::string first = ReadLine();
    if (first.rfind("PORT ", 0) != 0) return why = "peer did not start: " + first, false;
    // "PORT 3307" gives 3307.
    port_ = static_cast<uint32_t>(std::stoul(first.substr(5)));
    return true;
  }
  ~ScriptedPeer() {
    // Closing before the wait ends the peer's input; a peer still reading could otherwise block
    // waitpid.
    if (toPeer_) fclose(toPeer_);
    if (fromPeer_) fclose(fromPeer_);
    if (pid_ > 0) {
      int status;
      waitpid(pid_, &status, 0);
    }
  }
  void Send(const std::string& line) {
    fputs((line + "\n").c_str(), toPeer_);
    // Unflushed, the line could sit in the buffer while ReadLine waits for its answer.
    fflush(toPeer_);
  }
  std::string ReadLine() {
    char buf[4096];
    // End of file yields this text, which also fails Start's prefix check.
    if (!fgets(buf, sizeof buf, fromPeer_)) return "<peer ended>";
    std::string s(buf);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
  }
  uint32_t Port() const { return port_; }

 private:
  pid_t pid_ = 0;
  FILE* toPeer_ = nullptr;
  FILE* fromPeer_ = nullptr;
  uint32_t port_ = 0;
};

}  // namespace zqtest
